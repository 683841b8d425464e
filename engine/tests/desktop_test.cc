// The desktop sources' parts that need no bus: which category makes which
// source, how a property value becomes the published text (and which
// values are refused), how kernel files read, the kernel sources'
// parameters, and a kernel source on a fixture folder end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "DesktopAware.h"
#include "EventSource.h"
#include "temp_dir.h"
#include "zeph/port/sync.h"
#include "zeph/port/msgbox_recorder.h"

using ::testing::HasSubstr;

namespace {

BUSVALUE Uint(uint32_t v) { return BUSVALUE::Uint32(v); }

TEST(DesktopCategories, EachCategoryMakesItsSourceAndOthersNone) {
  for (const char* category :
       {"Awareness.DeviceAware.Battery", "Awareness.DeviceAware.OnBattery",
        "Awareness.DeviceAware.PowerProfile", "Awareness.NetworkAware.Metered",
        "Awareness.NetworkAware.Connectivity", "Awareness.DeviceAware.Idle"}) {
    // The factory hands over a new object that the caller must delete. A null result also fails
    // the check below, since dynamic_cast of null gives null.
    std::unique_ptr<CAware> aware(CreateDesktopAwareness(category));
    EXPECT_NE(dynamic_cast<CBusPropertyAware*>(aware.get()), nullptr) << category;
  }
  for (const char* category : {"Awareness.DeviceAware.Pressure", "Awareness.DeviceAware.Temperature"}) {
    std::unique_ptr<CAware> aware(CreateDesktopAwareness(category));
    EXPECT_NE(dynamic_cast<CKernelFileAware*>(aware.get()), nullptr) << category;
  }
  // Names must match exactly: a different case, a trailing space, a bare prefix and the empty
  // string each give null and not a nearby source.
  for (const char* category : {"Awareness.DeviceAware.battery", "Awareness.DeviceAware.Battery ",
                               "Awareness.DeviceAware", ""}) {
    EXPECT_EQ(CreateDesktopAwareness(category), nullptr) << category;
  }
  // Reached through the source's factory, the same as the older categories.
  CAwareSource source;
  EXPECT_NE(dynamic_cast<CBusPropertyAware*>(source.CreateAwareness("Awareness.NetworkAware.Metered")),
            nullptr);
}

// Convert is called directly with the source description of a freshly made object, so the rules
// are checked without starting anything or reaching a bus. Each property accepts one type only: a
// uint32 1 is refused where a boolean is expected, and an int32 1 where a uint32 is. Numbers are
// published in their shortest form, 15.0 as "15", and the guessed metered states 3 and 4 count
// like the certain ones, giving "1" and "0".
TEST(DesktopConversion, PropertyValuesBecomeTextsAndWrongOnesAreRefused) {
  // A null text marks a value that must be refused, and why is then a part of the expected reason.
  // For accepted rows why stays empty and is not checked.
  struct Case {
    const char* category;
    BUSVALUE value;
    const char* text;  // null: refused
    const char* why;
  } cases[] = {
      {"Awareness.DeviceAware.Battery", BUSVALUE::Double(15.0), "15", ""},
      {"Awareness.DeviceAware.Battery", BUSVALUE::Double(42.5), "42.5", ""},
      {"Awareness.DeviceAware.Battery", BUSVALUE::String("15"), nullptr, "is a string, not a double"},
      {"Awareness.DeviceAware.Battery", BUSVALUE::Double(0.0 / 0.0), nullptr, "not a finite"},
      {"Awareness.DeviceAware.OnBattery", BUSVALUE::Bool(true), "1", ""},
      {"Awareness.DeviceAware.OnBattery", BUSVALUE::Bool(false), "0", ""},
      {"Awareness.DeviceAware.OnBattery", Uint(1), nullptr, "is a uint32, not a boolean"},
      {"Awareness.DeviceAware.PowerProfile", BUSVALUE::String("power-saver"), "0", ""},
      {"Awareness.DeviceAware.PowerProfile", BUSVALUE::String("balanced"), "1", ""},
      {"Awareness.DeviceAware.PowerProfile", BUSVALUE::String("performance"), "2", ""},
      {"Awareness.DeviceAware.PowerProfile", BUSVALUE::String("turbo"), nullptr, "\"turbo\""},
      // NMMetered: unknown, yes, no, guess-yes, guess-no.
      {"Awareness.NetworkAware.Metered", Uint(0), "0", ""},
      {"Awareness.NetworkAware.Metered", Uint(1), "1", ""},
      {"Awareness.NetworkAware.Metered", Uint(2), "0", ""},
      {"Awareness.NetworkAware.Metered", Uint(3), "1", ""},
      {"Awareness.NetworkAware.Metered", Uint(4), "0", ""},
      {"Awareness.NetworkAware.Metered", BUSVALUE::Int32(1), nullptr, "is a int32, not a uint32"},
      {"Awareness.NetworkAware.Connectivity", Uint(2), "2", ""},
      {"Awareness.NetworkAware.Connectivity", Uint(5), nullptr, "not 0 to 4"},
      {"Awareness.DeviceAware.Idle", BUSVALUE::Bool(true), "1", ""},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CAware> aware(CreateDesktopAwareness(c.category));
    // The object serves only to supply GetSource, which tells Convert the property's expected type
    // and mapping.
    auto* bus = dynamic_cast<CBusPropertyAware*>(aware.get());
    ASSERT_NE(bus, nullptr) << c.category;
    std::string text, why;
    const bool ok = CBusPropertyAware::Convert(bus->GetSource(), c.value, &text, &why);
    if (c.text != nullptr) {
      EXPECT_TRUE(ok) << c.category << " " << why;
      EXPECT_EQ(text, c.text) << c.category;
    } else {
      EXPECT_FALSE(ok) << c.category << " gave " << text;
      EXPECT_THAT(why, HasSubstr(c.why)) << c.category;
    }
  }
}

// For pressure the number is the avg10 of the "some" line, wherever that line stands; a "full"
// line alone or a "some" line without avg10 does not parse. Thermal files hold thousandths of a
// degree, so 51500 reads "51.5" and -2500 reads "-2.5". A final newline is optional, but other
// trailing text such as " C" refuses the whole content.
TEST(KernelFiles, PressureAndTemperatureParse) {
  struct Case {
    CKernelFileAware::KIND kind;
    const char* content;
    const char* text;  // null: does not parse
  } cases[] = {
      {CKernelFileAware::KF_PRESSURE,
       "some avg10=1.52 avg60=0.80 avg300=0.20 total=12345\nfull avg10=0.00 avg60=0.00 "
       "avg300=0.00 total=0\n",
       "1.52"},
      {CKernelFileAware::KF_PRESSURE, "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", "0"},
      // The "full" line first: its avg10 is not the one taken.
      {CKernelFileAware::KF_PRESSURE, "full avg10=9.00 avg60=0 avg300=0 total=0\nsome avg10=3.25 avg60=0\n",
       "3.25"},
      {CKernelFileAware::KF_PRESSURE, "full avg10=9.00 avg60=0 avg300=0 total=0\n", nullptr},
      {CKernelFileAware::KF_PRESSURE, "some avg60=1.00\nfull avg10=2.00\n", nullptr},
      {CKernelFileAware::KF_PRESSURE, "some avg10=x\n", nullptr},
      {CKernelFileAware::KF_PRESSURE, "", nullptr},
      {CKernelFileAware::KF_THERMAL, "45000\n", "45"},
      {CKernelFileAware::KF_THERMAL, "51500", "51.5"},
      {CKernelFileAware::KF_THERMAL, "-2500\n", "-2.5"},
      {CKernelFileAware::KF_THERMAL, "hot\n", nullptr},
      {CKernelFileAware::KF_THERMAL, "45000 C\n", nullptr},
  };
  for (const Case& c : cases) {
    std::string text;
    const bool ok = CKernelFileAware::ParseContent(c.kind, c.content, &text);
    EXPECT_EQ(ok, c.text != nullptr) << c.content;
    // The second condition keeps a null text out of the comparison when a row that should be
    // refused parses after all; the check above has already reported it.
    if (ok && c.text != nullptr) {
      EXPECT_EQ(text, c.text) << c.content;
    }
  }
}

TEST(KernelFiles, ParametersOutOfRangeKeepTheValueInForceWithAMessage) {
  // The recorder has to exist before the first SetParam, so that it catches each message,
  // including one that should not appear.
  CMessageBoxRecorder boxes;
  CKernelFileAware pressure(CKernelFileAware::KF_PRESSURE);
  pressure.SetParam("resource", "io");  // before "Live": ignored
  pressure.SetDataLoc("Live");
  // The path still names cpu, so the earlier "io" had no effect. It gave no message either, as the
  // count of four below confirms.
  EXPECT_THAT(pressure.FilePath(), HasSubstr("/proc/pressure/cpu"));
  // The trailing slash is deliberate input: the joined path must not contain a double slash.
  pressure.SetParam("root", "/fixture/");
  pressure.SetParam("resource", "io");
  EXPECT_EQ(pressure.FilePath(), "/fixture/proc/pressure/io");
  pressure.SetParam("resource", "disk");
  // 3000 lies within 2000 to 10000 but is not a multiple of 2000, while 12000 on the next line is
  // a multiple but too large. The two reach different messages.
  pressure.SetParam("window", "3000");
  pressure.SetParam("window", "12000");
  pressure.SetParam("Interval", "100");
  EXPECT_EQ(pressure.FilePath(), "/fixture/proc/pressure/io");
  // Four refused values give four boxes in the order of the calls. This is an ASSERT because the
  // lines below index into the list.
  ASSERT_EQ(boxes.Count(), 4u);
  EXPECT_THAT(boxes.Boxes()[0].text, HasSubstr("cpu, memory or io, not \"disk\"; io is kept"));
  EXPECT_THAT(boxes.Boxes()[1].text, HasSubstr("multiple of 2000 ms"));
  EXPECT_THAT(boxes.Boxes()[2].text, HasSubstr("\"window\" of a \"Live\" source must be 2000 to 10000"));
  EXPECT_THAT(boxes.Boxes()[3].text, HasSubstr("\"Interval\" of a \"Live\" source must be 500 to 60000"));

  CKernelFileAware thermal(CKernelFileAware::KF_THERMAL);
  thermal.SetDataLoc("Live");
  thermal.SetParam("root", "/r");
  thermal.SetParam("zone", "3");
  // The zone number becomes the end of the folder name, and a root without a trailing slash joins
  // as well as one with it.
  EXPECT_EQ(thermal.FilePath(), "/r/sys/class/thermal/thermal_zone3/temp");
}

// A thermal zone on a fixture: its first value at once, a change within a
// few intervals, and the same value not published again.
TEST(KernelFiles, FixtureZoneGivesItsValueAndItsChange) {
  zephtest::TempDir dir;
  const std::string zone = dir.Path() + "/sys/class/thermal/thermal_zone0";
  // The single quotes keep the shell from splitting a temporary path that contains spaces.
  ASSERT_EQ(std::system(("mkdir -p '" + zone + "'").c_str()), 0);
  // The unnamed stream is destroyed at the end of the statement, so the file is flushed and closed
  // before the source starts reading it.
  std::ofstream(zone + "/temp") << "40000\n";
  CKernelFileAware thermal(CKernelFileAware::KF_THERMAL);
  thermal.SetDataLoc("Live");
  thermal.SetParam("root", dir.Path().c_str());
  // 500 ms is the shortest interval the source accepts, which keeps the wait for the change short.
  thermal.SetParam("Interval", "500");
  void* signal = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  // The listener is added before Start, so the signal for the first value cannot be missed.
  thermal.AddListener(signal);
  thermal.Start();
  // Gives an empty string while the source has no value, which never equals an expected reading,
  // so the loop below can compare without a separate check.
  auto valueNow = [&] {
    char value[CAware::kMaxValue + 1];
    int length = 0;
    return thermal.GetValue(value, &length) ? std::string(value, length) : std::string();
  };
  // The value must be stored before listeners are signalled, because it is read right after this
  // wait returns.
  ASSERT_EQ(WaitForSingleObject(signal, 5000), WAIT_OBJECT_0);
  EXPECT_EQ(valueNow(), "40");
  std::ofstream(zone + "/temp") << "41500\n";
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The loop looks at the value itself and does not count signals, as one wake-up need not mean
  // that the new reading has arrived. Ten seconds leave room for about twenty intervals of 500 ms.
  while (valueNow() != "41.5" && std::chrono::steady_clock::now() < end) {
    // The result is ignored on purpose: a signal only shortens the pause, and the 200 ms limit
    // makes sure the deadline is looked at again even if none comes.
    WaitForSingleObject(signal, 200);
  }
  EXPECT_EQ(valueNow(), "41.5");
  // The source must stop before the handle is closed, or its worker could signal a handle that no
  // longer exists.
  thermal.Stop();
  CloseHandle(signal);
}

}  // namespace
