// CIniFile over inih. The file is read (its first kMaxFileBytes at most) and
// fed to inih line by line through our own reader, which
//  - reads a NUL byte as a blank, wherever it stands;
//  - drops the white space a line starts with, so an indented "key=value"
//    is a key of its own and never inih's continuation of the key before it;
//  - cuts a line longer than inih's line buffer (on a character boundary)
//    and discards the rest of it, so the rest never reads as a line of its
//    own;
//  - counts lines, so entries at and after the first syntax error can be
//    dropped.
// inih's process-wide options are left as they are: replay threads of
// several awareness objects parse at the same time.
#include "zeph/port/ini.h"

#include <ini.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "zeph/port/text.h"

namespace {

struct Entry {
  int line;
  std::string key;  // "section\nkey", lower case
  std::string value;
};

struct ParseState {
  std::string_view text;
  size_t pos = 0;
  int line = 0;  // number of the line last handed to inih
  std::vector<Entry> entries;
};

// NUL is a blank too: a line that starts with one is no continuation line.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\0';
}

std::string LowerKey(const char* section, const char* name) {
  std::string key;
  for (const char* p = section; *p; ++p) {
    key += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  key += '\n';
  for (const char* p = name; *p; ++p) {
    key += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
  }
  return key;
}

// fgets-like: one line (with its '\n' when there is one) into str, num bytes
// with the terminator; null at the end of the text.
char* ReadLine(char* str, int num, void* stream) {
  auto* s = static_cast<ParseState*>(stream);
  if (num < 3 || s->pos >= s->text.size()) return nullptr;
  size_t end = s->text.find('\n', s->pos);
  bool hasNewline = end != std::string_view::npos;
  if (!hasNewline) end = s->text.size();
  size_t begin = s->pos;
  // A byte-order mark is inih's to skip, and it must stay first on the line.
  if (!(s->line == 0 && s->text.substr(begin, 3) == "\xEF\xBB\xBF")) {
    while (begin < end && IsBlank(s->text[begin])) ++begin;
  }
  s->pos = hasNewline ? end + 1 : end;
  ++s->line;

  size_t room = static_cast<size_t>(num) - 2;  // leave space for '\n' and the terminator
  size_t len = end - begin;
  if (len > room) len = Utf8Prefix(s->text.data() + begin, room);
  // A NUL inside a line would end it early inside inih; make it a blank.
  for (size_t i = 0; i < len; ++i) {
    char c = s->text[begin + i];
    str[i] = c == '\0' ? ' ' : c;
  }
  str[len] = '\n';
  str[len + 1] = '\0';
  return str;
}

// Reads fd into text, at most CIniFile::kMaxFileBytes. When the file goes on
// beyond them, the line the limit cuts is dropped too: a cut value would
// otherwise read as a whole one. False when a read fails.
bool ReadBounded(int fd, std::string* text) {
  char chunk[65536];
  while (text->size() < CIniFile::kMaxFileBytes) {
    const size_t want = std::min(sizeof chunk, CIniFile::kMaxFileBytes - text->size());
    const ssize_t n = ::read(fd, chunk, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    text->append(chunk, static_cast<size_t>(n));
  }
  char more;
  ssize_t n;
  do {
    n = ::read(fd, &more, 1);
  } while (n < 0 && errno == EINTR);
  if (n == 1) {
    const size_t lastNewline = text->rfind('\n');
    text->resize(lastNewline == std::string::npos ? 0 : lastNewline + 1);
  }
  return true;
}

int Handle(void* user, const char* section, const char* name, const char* value) {
  auto* s = static_cast<ParseState*>(user);
  if (section == nullptr || name == nullptr) return 1;
  s->entries.push_back(Entry{s->line, LowerKey(section, name), value ? value : ""});
  return 1;
}

}  // namespace

bool CIniFile::IniOpen(const char* path) {
  m_values.clear();
  if (path == nullptr || *path == '\0') return false;
  // Only regular files: opening a FIFO or a device would block the replay
  // thread where its stop request cannot reach it.
  int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  // Memory is short only in a process near its end; the file then reads as
  // unreadable rather than throwing into the caller's thread.
  try {
    std::string text;
    const bool read = ReadBounded(fd, &text);
    ::close(fd);
    fd = -1;
    if (!read) return false;
    ParseState state;
    state.text = text;
    int rc = ini_parse_stream(ReadLine, &state, Handle, &state);
    // rc > 0 is the first line that did not parse; keep what came before it.
    for (Entry& e : state.entries) {
      if (rc > 0 && e.line >= rc) break;
      m_values[std::move(e.key)] = std::move(e.value);  // a repeated key: the last one wins
    }
    return rc == 0;
  } catch (const std::bad_alloc&) {
    if (fd >= 0) ::close(fd);
    m_values.clear();
    return false;
  }
}

bool CIniFile::ReadIni(const char* section, const char* key, char* out, size_t outSize) {
  if (out == nullptr || outSize == 0) return false;  // nowhere to copy: not read
  if (section == nullptr || key == nullptr) {
    CopyText(out, outSize, "");
    return false;
  }
  std::map<std::string, std::string>::const_iterator it;
  try {
    it = m_values.find(LowerKey(section, key));
  } catch (const std::bad_alloc&) {
    it = m_values.end();
  }
  if (it == m_values.end()) {
    CopyText(out, outSize, "");
    return false;
  }
  CopyTextN(out, outSize, it->second.data(), it->second.size());
  return true;
}

bool CIniFile::IniClose() {
  m_values.clear();
  return true;
}

std::vector<std::string> CIniFile::Sections() const {
  std::vector<std::string> sections;
  for (const auto& entry : m_values) {
    const std::string section = entry.first.substr(0, entry.first.find('\n'));
    if (sections.empty() || sections.back() != section) sections.push_back(section);
  }
  return sections;
}
