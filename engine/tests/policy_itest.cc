// The policy loader on whole documents: every message of the loader with its
// exact text and caption, what is built, and relative paths taken against
// the policy's folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <utility>

#include "EventSource.h"
#include "box_texts.h"
#include "case_name.h"
#include "engine_test_util.h"
#include "zeph/port/msgbox.h"
#include "zeph/port/msgbox_recorder.h"

using namespace enginetest;

namespace {

using Box = std::pair<std::string, std::string>;  // caption, text

// Starts engines on small policy documents and checks what the loader builds and which message
// boxes it shows. The table from Cases drives one parameterised test, which writes a body into a
// temporary policy, starts a TestEngine and compares the result of Start, the counts and the boxes
// with the row. The separate tests after it cover names and order, paths relative to the policy,
// and a trace path that is too long. The box recorder is created before the engine starts, so that
// it catches the loader's messages.
struct LoaderCase {
  const char* name;
  std::string body;  // inside the root element
  bool started;
  // Checked even when Start fails: a source listed before the failure still counts, as in
  // ParamWithoutAttribute with 1.
  int sources;
  int components;
  // The expected boxes in the order shown; an empty list means the loader must stay silent.
  std::vector<Box> boxes;
};

// Found by GoogleTest through its name, so a failure prints the case's name and not the bytes of
// the struct.
void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

const std::string kApp = "<category>Awareness.ApplicationAware</category>";
const char* kLoc = "The \"loc\" must be set before \"param\"!";
// Expected where an element lacks its attribute, and in those cases Start returns false. 80004003
// is the COM code for an invalid pointer; source and description stay empty.
const Box kComError{"MSXML Error",
                    "Error\n\a\tCode = 80004003\n\a\tCode meaning = Invalid pointer\a\tSource = "
                    "\n\a\tDescription = \n"};

// The rows pin down when something is built. A source is listed once its category element is met,
// whatever the text says, and a second category does not list it again; without one it is not
// listed. A component comes from each location element, so two locations give two components and
// none gives none. Unknown elements are reported without stopping the load, whereas a missing
// attribute ends it.
std::vector<LoaderCase> Cases() {
  // The box for a parameter placed before its category carries the application's name as caption,
  // which is asked for at run time.
  const std::string app = GetApplicationName();
  return {
      {"EmptyRoot", "", true, 0, 0, {}},
      // Comments and processing instructions are skipped wherever they stand.
      {"CommentInRoot", "<!-- note --><Rules/>", true, 0, 0, {}},
      {"InstructionInRoot", "<?note x?><Rules/>", true, 0, 0, {}},
      {"UnknownCategory", "<Sources/>", true, 0, 0, {{"Parse Error", "XML Category Error"}}},
      {"DirectoryServerIgnored", "<DirectoryServer><x>y</x></DirectoryServer>", true, 0, 0, {}},
      {"UnknownSourceChild", "<Awareness><a n=\"a\">" + kApp + "<colour/></a></Awareness>", true,
       1, 0, {{"Parse Error", "XML Aware Error"}}},
      {"UnknownCategoryTextStillListed",
       "<Awareness><a n=\"a\"><category>awareness.applicationaware</category></a></Awareness>",
       true, 1, 0, {}},
      {"NoCategoryNotListed", "<Awareness><a n=\"a\"><dataloc>File</dataloc></a></Awareness>",
       true, 0, 0, {}},
      {"SecondCategoryListedOnce",
       "<Awareness><a n=\"a\">" + kApp +
           "<category>Awareness.DeviceAware.AvailableCPU</category></a></Awareness>",
       true, 1, 0, {}},
      {"ParamBeforeCategory",
       "<Awareness><a n=\"a\"><param k=\"fileDir\">x</param>" + kApp + "</a></Awareness>", true,
       1, 0, {{app, kLoc}}},
      {"DatalocBeforeCategoryDropped",
       "<Awareness><a n=\"a\"><dataloc>File</dataloc>" + kApp + "</a></Awareness>", true, 1, 0,
       {}},
      {"SourceWithoutAttribute", "<Awareness><a>" + kApp + "</a></Awareness>", false, 0, 0,
       {kComError}},
      {"CommentInAwareness", "<Awareness><!-- c --><a n=\"a\"><!-- c -->" + kApp +
           "<?x?></a></Awareness>", true, 1, 0, {}},
      {"CommentInComponents", "<Components><!-- c -->" + ScaleComponent("s") + "</Components>",
       true, 0, 1, {}},
      {"ParamWithoutAttribute", "<Awareness><a n=\"a\">" + kApp + "<param>1</param></a></Awareness>",
       false, 1, 0, {kComError}},
      {"UnknownComponentChild", "<Components>" + ScaleComponent("s", "<path/>") + "</Components>",
       true, 0, 1, {{"Parse Error", "XML Component Error"}}},
      {"ComponentWithoutLocation", "<Components><c n=\"s\"><param k=\"factor\">2</param></c>"
                                   "</Components>",
       true, 0, 0, {}},
      {"TwoLocationsTwoComponents",
       "<Components><c n=\"s\"><location>" + PluginPath("engine_scale") + "</location><location>" +
           PluginPath("engine_scale") + "</location></c></Components>",
       true, 0, 2, {}},
      {"ComponentWithoutAttribute", "<Components><c><location>x</location></c></Components>",
       false, 0, 0, {kComError}},
      {"TwoAwarenessCategories",
       "<Awareness><a n=\"a\">" + kApp + "</a></Awareness><Components/><Awareness><b n=\"b\">" +
           kApp + "</b><c n=\"a\">" + kApp + "</c></Awareness>",
       true, 3, 0, {}},
  };
}

class PolicyLoader : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(PolicyLoader, ShowsExactlyItsMessages) {
  const LoaderCase& c = GetParam();
  TempDir dir;
  std::string policy = dir.Write("p.xml", Policy(c.body));
  CMessageBoxRecorder boxes;
  TestEngine engine(policy.c_str());
  EXPECT_EQ(engine.Start(), c.started);
  EXPECT_EQ(engine.GetSourceCount(), c.sources);
  EXPECT_EQ(engine.GetComponentCount(), c.components);
  for (const RecordedBox& b : boxes.Boxes()) EXPECT_EQ(b.owner, nullptr);
  // Compares the whole list, so a missing, extra or reordered box fails as surely as a wrong text.
  EXPECT_EQ(zephtest::CaptionsAndTexts(boxes), c.boxes);
  // Also reached in the cases where Start returned false, so Stop has to cope with an engine that
  // did not start.
  engine.Stop();
}

INSTANTIATE_TEST_SUITE_P(Documents, PolicyLoader, ::testing::ValuesIn(Cases()),
                         zephtest::CaseName());

TEST(PolicyLoaderNames, SourcesAndComponentsKeepDocumentOrderAndNames) {
  TempDir dir;
  // The components stand between two Awareness blocks, which shows that sources of separate blocks
  // join one list in document order.
  std::string policy = dir.Write(
      "p.xml", Policy("<Awareness><a n=\"first\">" + kApp + "</a></Awareness><Components>" +
                      ScaleComponent("scaler") + "</Components><Awareness><b n=\"second\">" +
                      kApp + "</b></Awareness>"));
  TestEngine engine(policy.c_str());
  ASSERT_TRUE(engine.Start());
  // Asserted, not just expected, because the lines below index into the list.
  ASSERT_EQ(engine.Sources().GetSize(), 2);
  EXPECT_STREQ(engine.Sources()[0]->GetName(), "first");
  EXPECT_STREQ(engine.Sources()[1]->GetName(), "second");
  ASSERT_EQ(engine.Components().GetSize(), 1);
  EXPECT_STREQ(engine.Components()[0]->GetName(), "scaler");
  EXPECT_NE(engine.Components()[0]->GetHModule(), nullptr);
  engine.Stop();
}

// The policy, its trace and a copy of the plug-in sit in one folder that is
// not the working directory; the policy names them relative to itself.
TEST(PolicyLoaderPaths, RelativePathsAreTakenAgainstThePolicysFolder) {
  TempDir dir;
  // Write puts a file into this folder next, so it has to exist first.
  ASSERT_EQ(mkdir((dir.Path() + "/lib").c_str(), 0700), 0);
  // The scale plug-in's bytes under another file name, which the policy refers to as
  // lib/libmine.so.
  dir.Write("lib/libmine.so", zephtest::ReadFile(PluginPath("engine_scale")));
  dir.Write("trace.ini", Trace({{0.0, "42"}}));
  // The single trace value 42 is below the upper bound of 100, so the rule applies and its action
  // names the component "mine".
  std::string policy = dir.Write(
      "p.xml", Policy("<Awareness>" + TraceSource("bw", "trace.ini") +
                      "</Awareness><Components><c n=\"mine\"><location>lib/libmine.so</location>"
                      "<param k=\"factor\">3</param></c></Components><Rules><r><condition>"
                      "<comparison op=\"SMALLER\"><awareness>bw</awareness><upperbound>100"
                      "</upperbound></comparison></condition><Action><s c=\"mine\"/></Action></r>"
                      "</Rules>"));
  // With a null buffer getcwd allocates the text, which is why it is freed below. Were the working
  // directory the policy's folder, the test could not tell the two ways of resolving a path apart.
  char* cwd = getcwd(nullptr, 0);
  ASSERT_NE(cwd, nullptr);
  EXPECT_NE(std::string(cwd), dir.Path());
  free(cwd);
  CMessageBoxRecorder boxes;
  HostWindow host;
  CZephEngine engine(policy.c_str());
  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(host.WaitForLines(1, 3000)) << "the trace beside the policy was replayed";
  EXPECT_THAT(host.Lines()[0], ::testing::HasSubstr("bw: 42; \tACTION: mine"));
  // The factor 3 turns 5 into 15, which shows that the copied library was loaded and got its
  // parameter. The check is repeated while messages are pumped, until it holds or the time is up.
  EXPECT_TRUE(host.PumpUntil([] { return Feed(5) == 15; }, 3000));
  engine.Stop();
  // Counted after Stop, so a box shown while stopping would fail the test too.
  EXPECT_EQ(boxes.Count(), 0u);
}

TEST(PolicyLoaderPaths, TracePathTooLongIsDroppedWithAMessage) {
  TempDir dir;
  // 250 bytes fit the limit of 254 by themselves. The policy's folder and a slash are put in
  // front, so it is the joined path that is too long: a folder path of 4 bytes already makes 255.
  std::string longName(250, 't');
  std::string policy = dir.Write(
      "p.xml", Policy("<Awareness><a n=\"a\"><category>Awareness.NetworkAware.Velbin</category>"
                      "<dataloc>File</dataloc><param k=\"fileDir\">" + longName +
                      "</param></a></Awareness>"));
  CMessageBoxRecorder boxes;
  CZephEngine engine(policy.c_str());
  // The overlong path costs the source its "fileDir" and not the engine its start.
  ASSERT_TRUE(engine.Start());
  ASSERT_EQ(boxes.Count(), 1u);
  EXPECT_EQ(boxes.Boxes()[0].caption, "Parse Error");
  EXPECT_EQ(boxes.Boxes()[0].text,
            "The trace path is too long (at most 254 bytes); \"fileDir\" dropped: " + dir.Path() +
                "/" + longName);
  engine.Stop();
}

}  // namespace
