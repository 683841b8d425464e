#include "zeph/port/xml.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace {

using ::testing::HasSubstr;

const std::string kData = ZEPH_TEST_DATA_DIR;

// Follows firstChild and then nextSibling until a null handle, so the result is in document order
// and empty for a node without children. Attributes are not part of this chain. The node itself
// must not be null, since firstChild would raise.
std::vector<IXMLDOMNode> Children(const IXMLDOMNode& node) {
  std::vector<IXMLDOMNode> out;
  for (IXMLDOMNode c = node.firstChild(); !c.IsNull(); c = c.nextSibling()) out.push_back(c);
  return out;
}

std::vector<std::string> Names(const std::vector<IXMLDOMNode>& nodes) {
  std::vector<std::string> out;
  for (const IXMLDOMNode& n : nodes) out.push_back(n.nodeName());
  return out;
}

// Uses EXPECT because ASSERT cannot return from a function with a result. After a failed load the
// caller gets a null element, and navigating it raises _com_error.
IXMLDOMElement LoadPolicy() {
  IXMLDOMDocument doc;
  EXPECT_TRUE(doc.load((kData + "/xml_policy.xml").c_str())) << doc.parseError().reason();
  // The document object goes away here: its nodes must keep the tree alive.
  return doc.documentElement();
}

TEST(XmlWalk, PolicyTreeNamesKindsAndText) {
  IXMLDOMElement root = LoadPolicy();
  ASSERT_FALSE(root.IsNull());
  EXPECT_EQ(root.nodeName(), "zeph");
  EXPECT_EQ(root.GetLine(), 2);

  // Comments and processing instructions are nodes; white space between
  // elements is not.
  std::vector<IXMLDOMNode> top = Children(root);
  ASSERT_EQ(Names(top), (std::vector<std::string>{"#comment", "Awareness", "zeph-hint", "Rules"}));
  EXPECT_EQ(top[0].text(), "one bandwidth source");
  EXPECT_EQ(top[0].GetLine(), 3);
  EXPECT_FALSE(top[0].IsElement());
  EXPECT_EQ(top[2].text(), "replay fast");
  EXPECT_EQ(top[2].GetLine(), 11);
  EXPECT_TRUE(top[1].IsElement());

  IXMLDOMNode source = top[1].firstChild();
  EXPECT_EQ(source.nodeName(), "bw");
  EXPECT_EQ(source.GetLine(), 5);
  IXMLDOMNamedNodeMap attrs = source.attributes();
  ASSERT_FALSE(attrs.IsNull());
  EXPECT_EQ(attrs.length(), 2);
  EXPECT_EQ(attrs.item(0).nodeName(), "name");  // the first attribute written
  EXPECT_EQ(attrs.item(0).text(), "bw");
  EXPECT_EQ(attrs.item(1).nodeName(), "unit");
  EXPECT_EQ(attrs.item(1).text(), "kbit");
  EXPECT_EQ(attrs.item(1).GetLine(), 5);
  // An index outside the map, on either side, gives a null node and does not raise.
  EXPECT_TRUE(attrs.item(2).IsNull());
  EXPECT_TRUE(attrs.item(-1).IsNull());
  // Attributes are leaves without sibling links, so the map is the only way from one attribute
  // handle to the next.
  EXPECT_TRUE(attrs.item(0).firstChild().IsNull());
  EXPECT_TRUE(attrs.item(0).nextSibling().IsNull());

  std::vector<IXMLDOMNode> fields = Children(source);
  ASSERT_EQ(Names(fields), (std::vector<std::string>{"category", "dataloc", "param"}));
  EXPECT_EQ(fields[0].text(), "Awareness.NetworkAware.Velbin");
  EXPECT_EQ(fields[1].text(), "File");  // surrounding white space removed
  EXPECT_EQ(fields[2].attributes().item(0).text(), "fileDir");
  EXPECT_EQ(fields[2].text(), "traces/bw.ini");
  EXPECT_EQ(fields[2].GetLine(), 8);
  // Non-elements have no attribute map.
  EXPECT_TRUE(fields[0].firstChild().attributes().IsNull());
  EXPECT_TRUE(top[0].attributes().IsNull());
}

TEST(XmlWalk, NestedTextConcatenatesTextAndCdata) {
  IXMLDOMElement root = LoadPolicy();
  // Index 3 is Rules: the comment, Awareness and the processing instruction come before it, and
  // white space between elements takes up no index.
  IXMLDOMNode rule = Children(root)[3].firstChild();
  std::vector<IXMLDOMNode> parts = Children(rule);
  ASSERT_EQ(Names(parts), (std::vector<std::string>{"condition", "Action"}));

  IXMLDOMNode comparison = parts[0].firstChild();
  EXPECT_EQ(comparison.attributes().item(0).text(), "SMALLER");
  EXPECT_EQ(comparison.text(), "bw100");

  // The start tag of step spans two lines; its attribute is on the second.
  IXMLDOMNode step = parts[1].firstChild();
  EXPECT_EQ(step.GetLine(), 15);
  EXPECT_EQ(step.attributes().item(0).GetLine(), 16);

  IXMLDOMNode quality = step.firstChild();
  // The pieces below read "lo", "w" and "& <fast>", none of them showing the space before the
  // ampersand, yet the joined text has it. White space is thus trimmed from the ends of the final
  // result, not from each piece before joining.
  EXPECT_EQ(quality.text(), "low & <fast>");
  std::vector<IXMLDOMNode> bits = Children(quality);
  ASSERT_EQ(Names(bits), (std::vector<std::string>{"#text", "b", "#cdata-section"}));
  EXPECT_EQ(bits[0].text(), "lo");
  EXPECT_EQ(bits[0].GetLine(), 16);
  EXPECT_EQ(bits[1].text(), "w");
  EXPECT_EQ(bits[2].text(), "& <fast>");
  EXPECT_TRUE(bits[2].nextSibling().IsNull());
}

// A view gives what its handle gives, for every node and attribute of the
// policy tree (joined texts, comments and instructions included); the texts
// it gave stay put while more are joined.
void ExpectViewMatches(const IXMLDOMNode& node, CXmlNodeView view,
                       std::vector<std::string_view>& texts, std::vector<std::string>& expected) {
  // A fatal failure here leaves only this call, so the callers up the recursion go on comparing.
  ASSERT_FALSE(view.IsNull());
  SCOPED_TRACE(node.nodeName() + " at line " + std::to_string(node.GetLine()));
  EXPECT_EQ(view.nodeName(), node.nodeName());
  EXPECT_EQ(view.IsElement(), node.IsElement());
  EXPECT_EQ(view.GetLine(), node.GetLine());
  // The views are collected and compared only after the whole walk. Comparing them at once would
  // miss text storage that moves or is freed when later texts are joined.
  texts.push_back(view.text());
  expected.push_back(node.text());
  IXMLDOMNamedNodeMap attributes = node.attributes();
  CXmlNodeView a = view.firstAttribute();
  // Walks map and view in step. For a node that is not an element the map is null, so the loop is
  // skipped and the check after it demands that the view has no attributes either.
  for (long i = 0; !attributes.IsNull() && i < attributes.length(); ++i, a = a.nextAttribute()) {
    ASSERT_FALSE(a.IsNull());
    EXPECT_EQ(a.nodeName(), attributes.item(i).nodeName());
    EXPECT_EQ(a.text(), attributes.item(i).text());
    EXPECT_EQ(a.GetLine(), attributes.item(i).GetLine());
    EXPECT_TRUE(a.firstChild().IsNull());
    EXPECT_TRUE(a.firstAttribute().IsNull());
  }
  EXPECT_TRUE(a.IsNull());
  CXmlNodeView c = view.firstChild();
  for (const IXMLDOMNode& child : Children(node)) {
    ExpectViewMatches(child, c, texts, expected);
    // If the view runs out of children early, nextSibling on a null view stays null, and the next
    // call reports it. The check after the loop catches the opposite case, a view with children
    // too many.
    c = c.nextSibling();
  }
  EXPECT_TRUE(c.IsNull());
}

TEST(XmlView, GivesWhatTheHandleGivesWithoutAReferencePerNode) {
  IXMLDOMElement root = LoadPolicy();
  std::vector<std::string_view> texts;
  std::vector<std::string> expected;
  // The local root must live until the texts have been compared, as the views hold no reference
  // that would keep the tree alive.
  ExpectViewMatches(root, CXmlNodeView(root), texts, expected);
  ASSERT_EQ(texts.size(), expected.size());
  // Guards against an empty pass: a walk that visited almost nothing would otherwise satisfy every
  // comparison.
  EXPECT_GT(texts.size(), 20u);
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], expected[i]) << i;

  const CXmlNodeView null;
  EXPECT_TRUE(null.firstChild().IsNull());
  EXPECT_TRUE(null.nextSibling().IsNull());
  EXPECT_TRUE(null.nextAttribute().IsNull());
  EXPECT_TRUE(null.nodeName().empty());
  EXPECT_TRUE(null.text().empty());
  EXPECT_EQ(null.GetLine(), 0);
  EXPECT_FALSE(null.IsElement());
  EXPECT_TRUE(CXmlNodeView(IXMLDOMNode()).IsNull());
}

// Regression: text() recursed once per nesting level and overflowed the
// stack on a deeply nested element (found by fuzzing the policy loader).
TEST(XmlWalk, TextOfDeeplyNestedElements) {
  const int depth = 200000;
  std::string text = "<r>";
  for (int i = 0; i < depth; ++i) text += "<a>";
  text += "x";
  for (int i = 0; i < depth; ++i) text += "</a>";
  // The siblings after the deep chain check that the walk finds its way back up through all 200000
  // levels: x from the bottom, then y and z from beside the chain.
  text += "<b>y</b>z</r>";
  IXMLDOMDocument doc;
  ASSERT_TRUE(doc.loadXML(text.data(), text.size())) << doc.parseError().reason();
  EXPECT_EQ(doc.documentElement().text(), "xyz");
}

// Regression: duplicates were found by comparing every pair of attributes,
// so one element with many of them kept the loader busy for minutes.
TEST(XmlLoad, ManyAttributesWithADuplicateAtTheEnd) {
  std::string text = "<r";
  // Makes a0 to a49999, so the repeated a7 is attribute 50001. Comparing every pair would take
  // about 1.25 billion comparisons.
  for (int i = 0; i < 50000; ++i) text += " a" + std::to_string(i) + "='1'";
  text += " a7='2'/>";
  IXMLDOMDocument doc;
  EXPECT_FALSE(doc.loadXML(text.data(), text.size()));
  EXPECT_EQ(doc.parseError().reason(), "Duplicate attribute \"a7\" on element \"r\".");
}

TEST(XmlNull, NavigationFromNullRaisesInvalidPointer) {
  IXMLDOMElement root = LoadPolicy();
  IXMLDOMNode comment = root.firstChild();
  IXMLDOMNode noAttributes = Children(root)[1];  // <Awareness>
  // Each call is wrapped in a function so that it raises inside the try block below, not while the
  // table is being built.
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"firstChild", [] { IXMLDOMNode().firstChild(); }},
      {"nextSibling", [] { IXMLDOMNode().nextSibling(); }},
      {"nodeName", [] { IXMLDOMNode().nodeName(); }},
      {"text", [] { IXMLDOMNode().text(); }},
      {"attributes", [] { IXMLDOMNode().attributes(); }},
      {"map length", [] { IXMLDOMNamedNodeMap().length(); }},
      {"map item", [] { IXMLDOMNamedNodeMap().item(0); }},
      {"missing first attribute", [&] { noAttributes.attributes().item(0).text(); }},
      {"attributes of a comment", [&] { comment.attributes().item(0); }},
      {"past the last child", [&] { root.firstChild().firstChild().nodeName(); }},
      {"element never loaded", [] { IXMLDOMDocument().documentElement().firstChild(); }},
  };
  for (const auto& [what, call] : cases) {
    SCOPED_TRACE(what);
    try {
      call();
      ADD_FAILURE() << "no _com_error";
    } catch (const _com_error& e) {
      // HRESULT is signed and this code has its top bit set, so the cast lets it be compared with
      // the unsigned literal.
      EXPECT_EQ(static_cast<uint32_t>(e.Error()), 0x80004003u);
      EXPECT_STREQ(e.ErrorMessage(), "Invalid pointer");
      EXPECT_STREQ(e.Source(), "");
      EXPECT_STREQ(e.Description(), "");
    }
  }
  // Asking is not navigating.
  EXPECT_FALSE(IXMLDOMNode().IsElement());
  EXPECT_EQ(IXMLDOMNode().GetLine(), 0);
}

TEST(XmlComError, MessageSourceAndDescription) {
  const struct {
    HRESULT hr;
    const char* message;
  } cases[] = {
      {E_POINTER, "Invalid pointer"},
      {E_FAIL, "Unspecified error"},
      {E_INVALIDARG, "The parameter is incorrect."},
      {static_cast<HRESULT>(0x8007000Eu), "Unknown error 0x8007000e"},
  };
  for (const auto& c : cases) {
    _com_error e(c.hr);
    EXPECT_EQ(e.Error(), c.hr);
    EXPECT_STREQ(e.ErrorMessage(), c.message);
  }
  _com_error given(E_FAIL, "msxml4.dll", "The system cannot locate the object.");
  EXPECT_STREQ(given.Source(), "msxml4.dll");
  EXPECT_STREQ(given.Description(), "The system cannot locate the object.");
  // Null source and description read back as empty strings, so a handler can print them without a
  // null check.
  _com_error nulls(E_FAIL, nullptr, nullptr);
  EXPECT_STREQ(nulls.Source(), "");
  EXPECT_STREQ(nulls.Description(), "");
}

TEST(XmlLoad, FileErrorsReportLineAndReason) {
  // One document is reused for all the loads below, so each result also shows that nothing of the
  // previous load is left over.
  IXMLDOMDocument doc;
  EXPECT_FALSE(doc.load((kData + "/xml_malformed.xml").c_str()));
  EXPECT_EQ(doc.parseError().line(), 4);  // </Awareness> closes the unclosed <bw>
  EXPECT_EQ(doc.parseError().reason(), "Start-end tags mismatch");
  EXPECT_TRUE(doc.documentElement().IsNull());

  const std::string missing = kData + "/xml_no_such_file.xml";
  EXPECT_FALSE(doc.load(missing.c_str()));
  EXPECT_EQ(doc.parseError().line(), 0);
  EXPECT_THAT(doc.parseError().reason(), HasSubstr(missing));
  EXPECT_THAT(doc.parseError().reason(), HasSubstr("cannot be opened"));

  EXPECT_FALSE(doc.load(kData.c_str()));  // a directory opens but does not read
  EXPECT_EQ(doc.parseError().line(), 0);
  EXPECT_THAT(doc.parseError().reason(), HasSubstr("cannot be opened"));

  EXPECT_FALSE(doc.load(nullptr));
  EXPECT_FALSE(doc.parseError().reason().empty());

  // A good load after failed ones starts clean.
  ASSERT_TRUE(doc.load((kData + "/xml_policy.xml").c_str()));
  EXPECT_EQ(doc.parseError().line(), 0);
  EXPECT_EQ(doc.documentElement().nodeName(), "zeph");
}

// A FIFO, a device or a file above the limit is refused at once with line 0
// and the reason; nothing waits for a writer or reads without end. A file of
// exactly the limit is read (and then parsed).
TEST(XmlLoad, OnlyRegularFilesUpToTheLimitAreRead) {
  zephtest::TempDir dir;
  const std::string fifo = dir.Path() + "/fifo.xml";
  // Nothing has this FIFO open for writing, so a plain blocking open for reading would wait
  // forever. That is what the helper thread below guards against.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string atLimit = dir.Path() + "/limit.xml";
  const std::string aboveLimit = dir.Path() + "/above.xml";
  ASSERT_EQ(truncate(dir.Write("limit.xml", "").c_str(), IXMLDOMDocument::kMaxFileBytes), 0);
  ASSERT_EQ(truncate(dir.Write("above.xml", "").c_str(), IXMLDOMDocument::kMaxFileBytes + 1), 0);
  const struct {
    std::string path;
    const char* reason;  // empty: read, then refused by the parser (line 1)
  } cases[] = {
      {fifo, "cannot be opened: it is not a regular file."},
      {"/dev/zero", "cannot be opened: it is not a regular file."},
      {"/dev/null", "cannot be opened: it is not a regular file."},
      {dir.Path(), "cannot be opened: Is a directory."},
      {aboveLimit, "is too large for a policy: more than 16777216 bytes (16 MiB)."},
      {atLimit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Should a FIFO be opened for reading, a writer that comes and goes
    // lets the open end, so the test fails instead of hanging.
    std::atomic<bool> done{false};
    // Polls every 10 ms for at most 5 seconds and steps in only if the load of the FIFO is still
    // going on by then. For the other paths it just ends.
    std::thread unblock([&] {
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!done && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (done || c.path != fifo) return;
      // With O_NONBLOCK this open fails at once when no reader is there, so the helper cannot hang
      // itself. If a reader is blocked, the open releases it and the close then gives it an end of
      // file.
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    });
    IXMLDOMDocument doc;
    const bool loaded = doc.load(c.path.c_str());
    // Must be set before the join, which would otherwise last until the helper's 5 seconds are
    // over.
    done = true;
    unblock.join();
    EXPECT_FALSE(loaded);
    if (*c.reason != '\0') {
      EXPECT_EQ(doc.parseError().line(), 0);
      EXPECT_EQ(doc.parseError().reason(), "The file \"" + c.path + "\" " + c.reason);
    } else {
      EXPECT_EQ(doc.parseError().line(), 1);
      EXPECT_THAT(doc.parseError().reason(), ::testing::Not(HasSubstr("too large")));
    }
  }
}

TEST(XmlLoad, TextThatIsNotWellFormed) {
  const struct {
    const char* text;
    long line;
    const char* reason;
  } cases[] = {
      {"", 1, "No document element found"},
      {"<a>\n<b>\n</a>", 3, "Start-end tags mismatch"},
      {"<a>\n  <b>\n", 2, "Start-end tags mismatch"},
      {"<a/>\n<b/>", 2, "Only one top level element is allowed."},
      {"junk\n<a/>", 1, "Text is not allowed outside the document element."},
      {"<a>\n<b x='1'\n x='2'/></a>", 2, "Duplicate attribute \"x\" on element \"b\"."},
      {"<a><!-- open", 1, "Error parsing comment"},
      // The first duplicate in document order, with few and with many
      // attributes on the element.
      {"<a>\n<b p='1' q='1' r='1' q='2' p='2'/></a>", 2, "Duplicate attribute \"q\" on element \"b\"."},
      {"<a>\n<b a0='' a1='' a2='' a3='' a4='' a5='' a6='' a7='' a8='' a9='' a10='' a11='' a12=''"
       " a13='' a14='' a15='' a16='' a3='x' a16='x'/></a>",
       2, "Duplicate attribute \"a3\" on element \"b\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    IXMLDOMDocument doc;
    EXPECT_FALSE(doc.loadXML(c.text, std::strlen(c.text)));
    EXPECT_EQ(doc.parseError().line(), c.line);
    EXPECT_EQ(doc.parseError().reason(), c.reason);
    // A failed parse leaves no partial tree, even when elements before the error were well formed.
    EXPECT_TRUE(doc.documentElement().IsNull());
  }
}

}  // namespace
