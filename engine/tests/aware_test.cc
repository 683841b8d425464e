// Awareness values, listener wiring and the awareness factory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "Aware.h"
#include "CompareConditioner.h"
#include "Conditioner.h"
#include "EventSource.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/sync.h"

namespace {

// Nothing has been stored, so GetValue returns false and must leave both outputs alone. The 'x'
// fill and the length -7 are values it would not write by chance, which makes a stray write
// visible.
TEST(AwareValue, NoValueLeavesBufferUntouched) {
  CAware aware;
  // Room for the longest value SetValue accepts, 1024 bytes, plus the terminator that GetValue
  // adds.
  char buf[1025];
  std::memset(buf, 'x', sizeof buf);
  int len = -7;
  EXPECT_FALSE(aware.GetValue(buf, &len));
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(len, -7);
}

TEST(AwareValue, CopiesBytesAndTerminator) {
  CAware aware;
  std::string value(64, 'a');
  value[10] = '\0';  // raw bytes: a zero inside is kept, not a terminator
  ASSERT_TRUE(aware.SetValue(value.data(), 64));
  char buf[1025];
  std::memset(buf, 'x', sizeof buf);
  int len = 0;
  ASSERT_TRUE(aware.GetValue(buf, &len));
  EXPECT_EQ(len, 64);
  EXPECT_EQ(std::memcmp(buf, value.data(), 64), 0);
  // The terminator sits just past the reported length, at index 64. The 'x' still at 65 shows that
  // the rest of the buffer is not padded.
  EXPECT_EQ(buf[64], '\0');
  EXPECT_EQ(buf[65], 'x');
}

TEST(AwareValue, LengthLimit) {
  struct Case {
    int length;
    bool accepted;
  } cases[] = {{0, true}, {1024, true}, {1025, false}, {-1, false}};
  // Longer than the largest length tried, so a store that wrongly took 1025 bytes would still read
  // inside the vector.
  std::vector<char> data(2048, '7');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    CAware aware;
    // A value is stored first so that a refusal shows its full effect: the refused store also
    // drops the old value, and GetValue then returns false instead of giving "42". Length 0 is
    // different, because it is accepted and leaves an empty value that can be read.
    ASSERT_TRUE(aware.SetValue("42", 2));
    EXPECT_EQ(aware.SetValue(data.data(), c.length), c.accepted);
    char buf[1025];
    int len = -1;
    EXPECT_EQ(aware.GetValue(buf, &len), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(len, c.length);
      EXPECT_EQ(buf[c.length], '\0');
    }
    // A later accepted store brings the value back.
    EXPECT_TRUE(aware.SetValue("5", 1));
    EXPECT_TRUE(aware.GetValue(buf, &len));
    EXPECT_STREQ(buf, "5");
  }
}

TEST(AwareListeners, EveryListenerSetOncePerValue) {
  CAware aware;
  HANDLE h[4];
  // Auto-reset, initially unset and unnamed, so the four events are independent and a successful
  // wait clears the one it waited on.
  for (HANDLE& e : h) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  for (int i = 0; i < 3; ++i) aware.AddListener(h[i]);  // h[3] is not a listener
  for (const char* v : {"1", "2"}) {
    ASSERT_TRUE(aware.SetValue(v, 1));
    aware.NotifyListeners();
    for (int i = 0; i < 3; ++i) {
      // The zero timeout only polls, so NotifyListeners must have set the event before it
      // returned.
      EXPECT_EQ(WaitForSingleObject(h[i], 0), WAIT_OBJECT_0) << v << " listener " << i;
      // Auto-reset: consumed by the wait, so each value sets it once.
      EXPECT_EQ(WaitForSingleObject(h[i], 0), WAIT_TIMEOUT) << v << " listener " << i;
    }
    EXPECT_EQ(WaitForSingleObject(h[3], 0), WAIT_TIMEOUT);
  }
  for (HANDLE e : h) CloseHandle(e);
}

// A conditioner that only shows which handle it would set when it fires.
class CListenerProbe : public CEventConditioner {
 public:
  void* Listener() const { return m_hListener.load(); }
};

// An event has one listener: setting, adding or registering one replaces
// the one before. An awareness source keeps every handle it is given.
TEST(ListenerWiring, AnEventKeepsOneListenerASourceEveryOne) {
  CSimpleEvent event;
  auto* probe = new CListenerProbe;
  event.SetConditioner(probe);
  // Only the addresses matter, as three distinct handle values. The event is never started, so
  // nothing tries to signal them.
  int a = 0, b = 0, c = 0;
  event.SetListener(&a);
  EXPECT_EQ(probe->Listener(), &a);
  event.AddListener(&b);
  EXPECT_EQ(probe->Listener(), &b);
  event.RegisterListener(&c);
  EXPECT_EQ(probe->Listener(), &c);
  event.SetListener(nullptr);
  EXPECT_EQ(probe->Listener(), nullptr);

  CAwareSource source;
  CAware* aware = source.CreateAwareness("Awareness.ApplicationAware");
  ASSERT_NE(aware, nullptr);
  HANDLE h[2];
  for (HANDLE& e : h) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // The handles go to the source, but the awareness does the notifying. Both events being set
  // below proves that the source passes on each handle and that the second does not replace the
  // first.
  source.AddListener(h[0]);
  source.AddListener(h[1]);
  ASSERT_TRUE(aware->SetValue("1", 1));
  aware->NotifyListeners();
  for (HANDLE e : h) EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
  for (HANDLE e : h) CloseHandle(e);
}

TEST(AwareFactory, CategoriesCreateTheirClass) {
  struct Case {
    const char* category;
    const std::type_info* type;  // null: nothing created
  } cases[] = {
      {"Awareness.ApplicationAware", &typeid(CAppAware)},
      {"Awareness.NetworkAware.Velbin", &typeid(CVelbin)},
      {"Awareness.DeviceAware.AvailableCPU", &typeid(CAvailableCPU)},
      {"awareness.applicationaware", nullptr},
      {"Awareness.NetworkAware", nullptr},
      {"", nullptr},
  };
  // Names must match in full and in case: the lower-case spelling and the bare
  // "Awareness.NetworkAware" both create nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.category);
    CAwareSource source;
    CAware* pAware = source.CreateAwareness(c.category);
    if (c.type == nullptr) {
      EXPECT_EQ(pAware, nullptr);
      continue;
    }
    ASSERT_NE(pAware, nullptr);
    // typeid on the dereferenced pointer gives the dynamic type, so a base class or a sibling
    // would fail here.
    EXPECT_EQ(typeid(*pAware), *c.type);
    EXPECT_FALSE(pAware->IsRunning());
    // An unknown category afterwards keeps the awareness made first.
    EXPECT_EQ(source.CreateAwareness("Nothing"), nullptr);
    // Stored through the first pointer and read through the source, so the read succeeds only if
    // the source still holds that same awareness.
    ASSERT_TRUE(pAware->SetValue("9", 1));
    char buf[1025];
    int len = 0;
    ASSERT_TRUE(source.GetValue(buf, &len));
    EXPECT_STREQ(buf, "9");
  }
  // The typeid check is exact and says nothing about base classes, so the inheritance is checked
  // separately, at compile time.
  static_assert(std::is_base_of_v<CNetworkAware, CVelbin>);
  static_assert(std::is_base_of_v<CDeviceAware, CAvailableCPU>);
}

TEST(AwareFactory, ApplicationAwareNeverRuns) {
  CAwareSource source;
  CAware* pAware = source.CreateAwareness("Awareness.ApplicationAware");
  ASSERT_NE(pAware, nullptr);
  // Starting the source neither sets this awareness running nor gives it a value. It has one only
  // after a direct SetValue, which is why other tests use this category to hold fixed values.
  source.Start();
  EXPECT_FALSE(pAware->IsRunning());
  char buf[1025];
  int len = 0;
  EXPECT_FALSE(source.GetValue(buf, &len));
  source.Stop();
}

struct Recorded {
  std::vector<std::string> texts;
};

// Keeps the text and drops caption and style. The user pointer is the one given to
// SetMessageBoxHandler, so it must point to a live Recorded while the handler is installed. IDOK
// answers the box at once, without blocking the test.
int RecordBox(HWND, const char* text, const char*, UINT, void* user) {
  static_cast<Recorded*>(user)->texts.push_back(text);
  return IDOK;
}

TEST(AwareSourceWithoutAwareness, IgnoresEverythingAndReportsParam) {
  Recorded rec;
  SetMessageBoxHandler(&RecordBox, &rec);
  {
    // The inner scope destroys the source while the handler is still installed, so a box raised by
    // its destructor would be counted too.
    CAwareSource source;
    HANDLE h = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    source.AddListener(h);
    source.SetDataLoc("File");
    source.Start();
    source.Stop();
    char buf[8] = "keep";
    int len = 3;
    EXPECT_FALSE(source.GetValue(buf, &len));
    EXPECT_STREQ(buf, "keep");
    // The one call expected to raise a box. SetDataLoc had no awareness to act on, so "loc" still
    // counts as unset here.
    source.SetParam("fileDir", "/tmp/x.ini");
    CloseHandle(h);
  }
  // Removed before rec goes out of scope, since the handler writes through a pointer to it.
  SetMessageBoxHandler(nullptr, nullptr);
  ASSERT_EQ(rec.texts.size(), 1u);
  EXPECT_EQ(rec.texts[0], "The \"loc\" must be set before \"param\"!");
}

// Seconds as text become milliseconds, cut and not rounded: "0.0025" is 2.5 ms and gives 2. Yet
// "2.017" must give 2017, although its binary form is inexact. A leading number is enough
// ("12abc"), negative or unreadable text gives 0, and huge values stop at 86400000, which is 24
// hours.
TEST(TraceTime, WholeMillisecondsTruncated) {
  struct {
    const char* text;
    int64_t ms;
  } cases[] = {
      {"0.5", 500},   {"1.0", 1000},      {"0.0015", 1}, {"0.0025", 2},
      {"1.001", 1001}, {"2.017", 2017},   {"0", 0},      {"-3", 0},
      {"abc", 0},     {"", 0},            {"12abc", 12000},
      {"1e30", 86400000}, {"nan", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TraceTimeMs(c.text), c.ms) << '"' << c.text << '"';
}

// Values beyond the int range must saturate and not wrap: 2147483648 wrapped to 32 bits would be
// negative and count as 0, but 9999 is expected. Likewise -2147483649 must not wrap to a large
// positive count.
TEST(TraceLength, ReadAsAtoiAndCutTo9999) {
  struct {
    const char* text;
    int count;
  } cases[] = {
      {"3", 3},          {" +12x", 12},      {"abc", 0},          {"", 0},
      {"-3", 0},         {"9999", 9999},     {"10000", 9999},     {"99999", 9999},
      {"2147483648", 9999},                  {"9999999999999999999", 9999},
      {"-2147483649", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(TraceEntryCount(c.text), c.count) << '"' << c.text << '"';
}

TEST(AwareSourceName, CutAt255Bytes) {
  CAwareSource source;
  // An unnamed source returns an empty string, not null.
  EXPECT_STREQ(source.GetName(), "");
  std::string longName(300, 'n');
  source.SetName(longName.c_str());
  EXPECT_EQ(std::strlen(source.GetName()), 255u);
  // A shorter name replaces the long one completely, with none of the 255 'n' bytes left behind
  // it.
  source.SetName("bw");
  EXPECT_STREQ(source.GetName(), "bw");
}

}  // namespace
