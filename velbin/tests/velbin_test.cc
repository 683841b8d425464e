// CVelbin without the fixed ports: configuration, destinations, the consumer
// interface and WinSock start-up failures, on the real plug-in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "box_texts.h"
#include "velbin_support.h"
#include "winsock_cases.h"
#include "zeph/port/msgbox_recorder.h"

namespace {

constexpr const char* kHostError = "GetHost Error: Destination Host not found!";

using zephtest::Texts;

TEST(Velbin, ComesFromTheLibraryAsANamedIdleTool) {
  LoadedVelbin v;
  ASSERT_NE(v.get(), nullptr) << v.Error();
  EXPECT_STREQ(v->GetName(), "Velbin");
  EXPECT_FALSE(v.Tool()->IsRunning());
  LoadedVelbin other;  // every call makes a new object
  EXPECT_NE(other.get(), v.get());
}

// Asked through the component itself, never by its name or by RTTI.
TEST(Velbin, SaysItIsAnAwarenessToolAndNothingElseDoes) {
  LoadedVelbin v;
  ASSERT_NE(v.get(), nullptr) << v.Error();
  EXPECT_EQ(AsAwareTool(v.get()), static_cast<CAwareTool*>(v.get()));
  EXPECT_EQ(v->GetInterface("zeph.CAwareTool.0"), nullptr);
  EXPECT_EQ(v->GetInterface(nullptr), nullptr);
  CComponent plain;
  plain.SetName("Velbin");  // the name says nothing
  EXPECT_EQ(AsAwareTool(&plain), nullptr);
  EXPECT_EQ(AsAwareTool(nullptr), nullptr);
}

struct ParamCase {
  const char* name;
  const char* value;
  bool accepted;
};

// What a refusal leaves unchanged is shown on the wire in velbin_nettest.cc.
TEST(Velbin, ConfigurationParametersAreRangeChecked) {
  const ParamCase cases[] = {
      {"packetSize", "100", true},
      {"packetSize", "  +8xyz", true},  // read as atoi reads it
      {"packetSize", "65507", true},
      // "abc" reads as 0, which cannot hold the send time: refused.
      {"packetSize", "abc", false},
      {"packetSize", "7", false},
      {"packetSize", "65508", false},
      {"packetSize", "99999999999999999999", false},
      {"packetsize", "100", false},  // names are case-sensitive
      {"packetNum", "5", true},
      {"packetNum", "0", false},
      {"packetNum", "2147483647", true},  // T is capped, not refused
      {"Interval", "200", true},
      {"Interval", "-5", false},
      {"interval", "200", false},
      {"localPort", "6000", true},
      {"localPort", "0", false},
      {"remotePort", "65535", true},
      {"remotePort", "65536", false},
      {"RemoteAddress", "127.0.0.1", false},  // an application parameter
      {"", "1", false},
  };
  for (const ParamCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    LoadedVelbin v;
    ASSERT_NE(v.get(), nullptr) << v.Error();
    EXPECT_EQ(v.SetConf(c.name, c.value), c.accepted);
  }
}

struct HostCase {
  const char* text;  // null: a null value pointer
  bool accepted;
};

// One rule for the text: blanks around it are trimmed, a dotted address is
// taken at once, anything that can be a host name is accepted and looked up
// off the host thread (its answer arrives at a later tick: see the net
// tests), and the rest is refused with the box at once.
TEST(Velbin, RemoteAddressIsAnAddressOrANameAndUnknownHostsAreReported) {
  const HostCase cases[] = {
      {"127.0.0.1", true},           {"10.213.0.9", true},  // no reverse name needed
      {"localhost", true},           {"nosuchhost.invalid", true},  // names: looked up later
      {"127.1", true},               {"1.2.3", true},       // read as inet_addr reads them
      {"0x7f.0.0.1", true},          {"999.1.1.1", false},
      {"", false},                   {nullptr, false},
      {" 10.9.0.2 ", true},          {"\t10.9.0.2\n", true},  // blanks trimmed
      {"1host", true},               {"_gateway", true},    // names by the same rule
      {"10.9.0.2 x", false},         {"a..b", false},       {"   ", false},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    CMessageBoxRecorder boxes;
    LoadedVelbin v;
    ASSERT_NE(v.get(), nullptr) << v.Error();
    EXPECT_EQ(v.SetRemote(c.text), c.accepted);
    EXPECT_EQ(Texts(boxes), c.accepted ? std::vector<std::string>{}
                                       : std::vector<std::string>{kHostError});
  }
}

TEST(Velbin, ApplicationParameters) {
  LoadedVelbin v;
  ASSERT_NE(v.get(), nullptr) << v.Error();
  int anything = 0;
  EXPECT_TRUE(v->SetAppParam("fileArea", &anything));
  EXPECT_TRUE(v->SetAppParam("fileArea", nullptr));
  EXPECT_FALSE(v->SetAppParam("remoteaddress", const_cast<char*>("127.0.0.1")));
  EXPECT_FALSE(v->SetAppParam("packetSize", const_cast<char*>("100")));
}

TEST(Velbin, ListenerRegistrationHoldsTenDistinctHandles) {
  LoadedVelbin v;
  ASSERT_NE(v.get(), nullptr) << v.Error();
  std::vector<HANDLE> h;
  for (int i = 0; i < 11; ++i) h.push_back(CreateEventA(nullptr, FALSE, FALSE, nullptr));
  CAwareTool* t = v.Tool();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(t->AddListener(h[i], &SetEvent)) << i;
  EXPECT_FALSE(t->AddListener(h[10], &SetEvent));  // full
  EXPECT_TRUE(t->RemoveListener(h[3]));
  EXPECT_FALSE(t->RemoveListener(h[3]));
  EXPECT_FALSE(t->AddListener(h[0], &SetEvent));  // already there
  EXPECT_FALSE(t->AddListener(nullptr, &SetEvent));
  EXPECT_TRUE(t->AddListener(h[10], &SetEvent));
  char buf[16];
  int len = -1;
  EXPECT_FALSE(t->ReadValue(buf, sizeof buf, &len));  // nothing published yet
  AWARESAMPLE s;
  EXPECT_FALSE(t->ReadSample(&s));
  for (HANDLE e : h) {
    t->RemoveListener(e);
    CloseHandle(e);
  }
}

TEST(Velbin, WinSockFailureIsReportedTwiceThenTheSocketRefused) {
  for (const zephtest::WinSockCase& c : zephtest::kWinSockFailures) {
    SCOPED_TRACE(c.name);
    CMessageBoxRecorder boxes;
    LoadedVelbin v;
    ASSERT_NE(v.get(), nullptr) << v.Error();
    ASSERT_TRUE(v.SetRemote("127.0.0.1"));
    SetWSAStartupBehaviourForTests(c.rc, c.version);
    EXPECT_TRUE(v->Start());
    SetWSAStartupBehaviourForTests(0, 0x0202);
    EXPECT_EQ(Texts(boxes), (std::vector<std::string>{c.message, c.message,
                                                       "Socket Error: Can not create Socket!"}));
    Collector samples(v.Tool());
    PumpFor(200);
    EXPECT_TRUE(samples.Samples().empty());  // nothing to measure without a socket
    EXPECT_TRUE(v->Stop());
    EXPECT_TRUE(v->Stop());
    EXPECT_FALSE(v.Tool()->IsRunning());
  }
}

}  // namespace
