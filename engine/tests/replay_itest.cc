// Trace replay on real threads, real INI files and real events.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Aware.h"
#include "EventSource.h"
#include "aware_test_util.h"
#include "zeph/port/clock.h"
#include "zeph/port/ini.h"
#include "zeph/port/sync.h"
#include "zeph/port/thread.h"

using e1test::ListenerRecorder;
using e1test::TempDir;

namespace {

// Exposes the replay thread so a test can wait for the replay to end.
template <class T>
struct Probe : T {
  HANDLE Thread() const { return this->m_worker.GetHandle(); }
  void Configure(const std::string& path) {
    this->SetDataLoc("File");
    this->SetParam("fileDir", path.c_str());
    this->SetParam("fileArea", "trace");
  }
};

std::string ValueOf(CAware& aware) {
  char buf[1025];
  int len = 0;
  if (!aware.GetValue(buf, &len)) return "<none>";
  return buf;
}

TEST(Replay, DelaysFollowTheTimes) {
  TempDir dir;
  std::string path = dir.WriteTrace("d.ini", {{"0.5", "a"}, {"1.0", "b"}, {"1.0", "c"}});
  Probe<CVelbin> aware;
  aware.Configure(path);
  ListenerRecorder rec;
  aware.AddListener(rec.Handle());

  uint64_t start = GetMonotonicMs();
  aware.Start();
  ASSERT_EQ(WaitForSingleObject(aware.Thread(), 5000), WAIT_OBJECT_0);
  // The listener wakes at "a" and again when "b" arrives; "c" follows "b"
  // with no delay, so it may share that wake-up.
  ASSERT_TRUE(rec.WaitForCount(2, 2000));
  Sleep(100);
  std::vector<ListenerRecorder::Hit> hits = rec.Hits();
  ASSERT_LE(hits.size(), 3u);
  uint64_t first = hits[0].ms - start;
  uint64_t second = hits[1].ms - hits[0].ms;
  EXPECT_GE(first, 400u);
  EXPECT_LE(first, 1500u);
  EXPECT_GE(second, 400u);
  EXPECT_LE(second, 1500u);
  if (hits.size() == 3) {
    EXPECT_LT(hits[2].ms - hits[1].ms, 300u);
  }
  EXPECT_EQ(ValueOf(aware), "c");
  EXPECT_TRUE(aware.IsRunning());  // a finished replay stays running
  aware.Stop();
  EXPECT_FALSE(aware.IsRunning());
}

TEST(Replay, TimeBeforeItsPredecessorGivesNoDelay) {
  TempDir dir;
  std::string path = dir.WriteTrace("d.ini", {{"0.2", "a"}, {"0.05", "b"}, {"0.4", "c"}});
  Probe<CAvailableCPU> aware;
  aware.Configure(path);
  uint64_t start = GetMonotonicMs();
  aware.Start();
  ASSERT_EQ(WaitForSingleObject(aware.Thread(), 5000), WAIT_OBJECT_0);
  // "b" is due with "a" at 200 ms; "c" at its own 400 ms from the start.
  uint64_t took = GetMonotonicMs() - start;
  EXPECT_GE(took, 400u);
  EXPECT_LE(took, 1500u);
  EXPECT_EQ(ValueOf(aware), "c");
  aware.Stop();
}

// Every entry is due at the start plus its own time, so lateness stays that
// of one wake-up and never adds up: with relative 1 ms sleeps the last
// entries of this trace came some 200 ms later than the first ones. Medians
// of the first and last 200 entries keep single late wake-ups of a loaded
// machine out of the comparison.
TEST(Replay, LatenessDoesNotGrowAlongTheTrace) {
  constexpr int kEntries = 2000;
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 1; i <= kEntries; ++i) {
    entries.push_back({std::to_string(i * 0.001), std::to_string(i)});
  }
  std::string path = dir.WriteTrace("ms.ini", entries);
  CAwareSource* pSource = e1test::MakeTraceSource("bw", path);
  ListenerRecorder rec(pSource);
  pSource->AddListener(rec.Handle());

  const uint64_t start = GetMonotonicMs();
  pSource->Start();
  ASSERT_TRUE(e1test::WaitForValue(pSource, std::to_string(kEntries), 20000));
  Sleep(50);
  pSource->Stop();
  // Lateness of the entry each wake-up read (the newest one published).
  std::vector<double> first, last;
  for (const ListenerRecorder::Hit& hit : rec.Hits()) {
    const int i = std::atoi(hit.value.c_str());
    if (i < 1 || i > kEntries) continue;
    const double late = static_cast<double>(hit.ms) - static_cast<double>(start) - i;
    if (i <= 200) first.push_back(late);
    if (i > kEntries - 200) last.push_back(late);
  }
  ASSERT_GE(first.size(), 20u);
  ASSERT_GE(last.size(), 20u);
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  EXPECT_LT(median(last) - median(first), 30.0)
      << "first 200 entries " << median(first) << " ms late, last 200 " << median(last);
  delete pSource;
}

TEST(Replay, StopEndsAMinuteLongWaitPromptly) {
  TempDir dir;
  std::string path = dir.WriteTrace("m.ini", {{"0", "now"}, {"60", "late"}});
  Probe<CVelbin> aware;
  aware.Configure(path);
  aware.Start();
  // "now" published: the replay waits for the entry a minute on.
  for (int i = 0; i < 400 && ValueOf(aware) != "now"; ++i) Sleep(5);
  ASSERT_EQ(ValueOf(aware), "now");
  Sleep(20);
  uint64_t before = GetMonotonicMs();
  aware.Stop();
  EXPECT_LT(GetMonotonicMs() - before, 100u);
  EXPECT_EQ(aware.Thread(), nullptr);
  EXPECT_EQ(ValueOf(aware), "now");
}

TEST(Replay, BadOrEmptyLengthPublishesNothing) {
  const char* lengths[] = {nullptr, "0", "-3", "abc", ""};
  TempDir dir;
  for (const char* len : lengths) {
    SCOPED_TRACE(len == nullptr ? "(missing)" : len);
    std::string body = "[trace]\n";
    if (len != nullptr) body += std::string("Len=") + len + "\n";
    body += "t1=0\nv1=5\n";
    std::string path = dir.WriteFile("len.ini", body);
    Probe<CVelbin> aware;
    aware.Configure(path);
    aware.Start();
    ASSERT_EQ(WaitForSingleObject(aware.Thread(), 2000), WAIT_OBJECT_0);
    EXPECT_EQ(ValueOf(aware), "<none>");
    EXPECT_TRUE(aware.IsRunning());
  }
}

TEST(Replay, MissingFileAndMissingKeys) {
  TempDir dir;
  {
    Probe<CVelbin> aware;
    aware.Configure(dir.Path() + "/does-not-exist.ini");
    aware.Start();
    ASSERT_EQ(WaitForSingleObject(aware.Thread(), 2000), WAIT_OBJECT_0);
    EXPECT_EQ(ValueOf(aware), "<none>");
  }
  {
    // Entry 2 has neither t nor v: it reads as empty text at once.
    std::string path = dir.WriteFile("gap.ini", "[trace]\nLen=2\nt1=0\nv1=120\n");
    Probe<CVelbin> aware;
    aware.Configure(path);
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    aware.AddListener(h);
    aware.Start();
    ASSERT_EQ(WaitForSingleObject(aware.Thread(), 2000), WAIT_OBJECT_0);
    char buf[1025];
    int len = 0;
    ASSERT_TRUE(aware.GetValue(buf, &len));
    EXPECT_EQ(len, 64);  // the whole 64-byte block is the value
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_OBJECT_0);
    CloseHandle(h);
  }
}

TEST(Replay, ValueIsA64ByteBlock) {
  TempDir dir;
  std::string path = dir.WriteTrace("v.ini", {{"0", "120"}});
  Probe<CVelbin> aware;
  aware.Configure(path);
  aware.Start();
  ASSERT_EQ(WaitForSingleObject(aware.Thread(), 2000), WAIT_OBJECT_0);
  char buf[1025];
  int len = 0;
  ASSERT_TRUE(aware.GetValue(buf, &len));
  EXPECT_EQ(len, 64);
  EXPECT_STREQ(buf, "120");
  EXPECT_EQ(buf[64], '\0');
}

TEST(Replay, LengthAbove9999IsCut) {
  TempDir dir;
  std::string entries;
  for (int i = 1; i <= 10000; ++i) {
    entries += "t" + std::to_string(i) + "=0\nv" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  }
  // Above the range of an int too: still 9999 entries, not none.
  const char* lengths[] = {"10000", "99999", "2147483648", "99999999999999999"};
  for (const char* len : lengths) {
    SCOPED_TRACE(len);
    std::string path = dir.WriteFile("big.ini", std::string("[trace]\nLen=") + len + "\n" + entries);
    Probe<CVelbin> aware;
    aware.Configure(path);
    aware.Start();
    ASSERT_EQ(WaitForSingleObject(aware.Thread(), 20000), WAIT_OBJECT_0);
    EXPECT_EQ(ValueOf(aware), "9999");
  }
}

// A trace is read up to its first 8 MiB: entries beyond them are not there,
// and the line the limit cuts is dropped whole.
TEST(Replay, OnlyTheFirst8MiBOfATraceAreRead) {
  TempDir dir;
  std::string body = "[trace]\nLen=3\nt1=0\nv1=first\nt2=0\n";
  const std::string filler = "; " + std::string(97, 'x') + "\n";
  const std::string cutLine = "v2=cut by the limit\n";
  while (body.size() + filler.size() < CIniFile::kMaxFileBytes - cutLine.size() / 2) body += filler;
  body.append(CIniFile::kMaxFileBytes - cutLine.size() / 2 - body.size(), '\n');
  body += cutLine;
  body += "t3=0\nv3=beyond\n";
  ASSERT_GT(body.size(), CIniFile::kMaxFileBytes);
  std::string path = dir.WriteFile("long.ini", body);
  Probe<CVelbin> aware;
  aware.Configure(path);
  aware.Start();
  ASSERT_EQ(WaitForSingleObject(aware.Thread(), 20000), WAIT_OBJECT_0);
  // "Len" was read (a value was published), and the last entry has no value:
  // neither the cut line nor what follows it was read.
  EXPECT_EQ(ValueOf(aware), "");
}

TEST(Replay, ParametersNeedTheFileLocation) {
  TempDir dir;
  std::string path = dir.WriteTrace("p.ini", {{"0", "1"}});
  struct Case {
    const char* locBefore;  // data location when the parameters come
    const char* locAfter;
    bool replays;
  } cases[] = {{"", "File", false}, {"file", "File", false}, {"File", "File", true},
               {"File", "Net", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.locBefore) + " -> " + c.locAfter);
    Probe<CVelbin> aware;
    aware.SetDataLoc(c.locBefore);
    aware.SetParam("fileDir", path.c_str());
    aware.SetParam("fileArea", "trace");
    aware.SetParam("unknown", "x");
    aware.SetDataLoc(c.locAfter);
    aware.Start();
    ASSERT_EQ(WaitForSingleObject(aware.Thread(), 2000), WAIT_OBJECT_0);
    EXPECT_EQ(ValueOf(aware), c.replays ? "1" : "<none>");
  }
}

TEST(Replay, RestartThroughTheSource) {
  TempDir dir;
  std::string path = dir.WriteTrace("r.ini", {{"0", "a"}, {"0.3", "b"}});
  CAwareSource* pSource = e1test::MakeTraceSource("bw", path, "Awareness.DeviceAware.AvailableCPU");
  ListenerRecorder rec(pSource);
  pSource->AddListener(rec.Handle());

  pSource->Start();
  ASSERT_TRUE(e1test::WaitForValue(pSource, "b", 2000));
  ASSERT_TRUE(rec.WaitForCount(2, 1000));
  size_t afterFirst = rec.Count();
  // Finished but still running: a second Start does nothing.
  pSource->Start();
  Sleep(150);
  EXPECT_EQ(rec.Count(), afterFirst);
  EXPECT_EQ(e1test::ValueOf(pSource), "b");

  // Stop, then Start: replayed again from entry 1 ("a" holds for 300 ms).
  pSource->Stop();
  pSource->Start();
  EXPECT_TRUE(e1test::WaitForValue(pSource, "a", 250));
  ASSERT_TRUE(e1test::WaitForValue(pSource, "b", 2000));
  EXPECT_TRUE(rec.WaitForCount(afterFirst + 2, 1000));
  delete pSource;  // stops the replay before the awareness goes
}

TEST(Replay, DestroyingAReplayingSourceWaitsForIt) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> entries;
  for (int i = 0; i < 200; ++i) entries.push_back({std::to_string(i * 0.002), std::to_string(i)});
  std::string path = dir.WriteTrace("busy.ini", entries);
  for (int round = 0; round < 5; ++round) {
    CAwareSource* pSource = e1test::MakeTraceSource("bw", path);
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    pSource->AddListener(h);
    pSource->Start();
    Sleep(static_cast<DWORD>(round * 7));
    uint64_t before = GetMonotonicMs();
    delete pSource;
    EXPECT_LT(GetMonotonicMs() - before, 300u);
    CloseHandle(h);
  }
}

}  // namespace
