// Linked into every test program: gives the process a runtime directory of
// its own. The status board's text is shared by all of the user's processes
// through $XDG_RUNTIME_DIR, and test programs (and the cases of one program)
// run side by side, so without this they would read each other's texts.
// Runs during static initialisation, before anything maps the area. A child
// that a test starts with ZEPH_TEST_FORMAT_CHILD set keeps the directory it
// inherits, and so shares its parent's area.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class PrivateRuntimeDir {
 public:
  PrivateRuntimeDir() {
    if (std::getenv("ZEPH_TEST_FORMAT_CHILD") != nullptr) return;
    std::error_code error;
    std::string pattern = (std::filesystem::temp_directory_path(error) / "zeph-test-XXXXXX").string();
    if (error) pattern = "/tmp/zeph-test-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return;
    m_dir = pattern;
    setenv("XDG_RUNTIME_DIR", m_dir.c_str(), 1);
  }
  ~PrivateRuntimeDir() {
    std::error_code ignored;
    if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ignored);
  }
  PrivateRuntimeDir(const PrivateRuntimeDir&) = delete;
  PrivateRuntimeDir& operator=(const PrivateRuntimeDir&) = delete;

 private:
  std::string m_dir;
};

PrivateRuntimeDir g_privateRuntimeDir;

}  // namespace
