/*
 * Tests the IXMLTree that CreateXMLTree makes. Load and LoadXML put a libxml2 document into the
 * tree with its cursor on the document node, and the SetCurNode calls, MoveToParent and the Remove
 * calls move that cursor. Reads and writes act relative to the cursor. The fixture gives each test
 * a created but unloaded tree and a temporary folder for files. Failing calls must return false
 * and leave outputs, cursor and loaded document as they were. The cases cover whitespace, literal
 * text, GBK round trips, the breakpoint-file workflow, refusal of document types and external
 * resources, and creation while allocations fail.
 */
#include "common/xml_tree.h"

#include <gtest/gtest.h>
#include <libxml/xmlmemory.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/code_page.h"
#include "platform/file.h"
#include "tests/support/temp_dir.h"

namespace {

// Test texts are written in UTF-8; the tree speaks the local code page.
std::string Local(std::string utf8) {
  // Converts in place and returns the converted copy, so expectations compare against the local
  // code page the tree hands back.
  platform::Utf8ToAnsi(utf8);
  return utf8;
}

// A breakpoint file as the version-check service hands it over, indented the way a
// person would write it (the indentation must not count as children).
const char kBlockInfo[] = R"(<?xml version="1.0" encoding="UTF-8"?>
<KTFileBlockInfo FileMD5="0123456789abcdef0123456789abcdef" BlockSize="1024" FileSize="2500">
  <BlockItem>
    <BlockId>1</BlockId>
    <BlockMD5>aaaa</BlockMD5>
  </BlockItem>
  <BlockItem>
    <BlockId>2</BlockId>
    <BlockMD5>bbbb</BlockMD5>
  </BlockItem>
  <BlockItem>
    <BlockId>3</BlockId>
    <BlockMD5>cccc</BlockMD5>
  </BlockItem>
</KTFileBlockInfo>
)";

class XmlTreeTest : public ::testing::Test {
 protected:
  // Every test starts from a tree that was created but never loaded.
  void SetUp() override { ASSERT_TRUE(CreateXMLTree(tree_)); }

  std::unique_ptr<IXMLTree> NewTree() {
    std::unique_ptr<IXMLTree> tree;
    // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function returning a
    // value; a failure still fails the test.
    EXPECT_TRUE(CreateXMLTree(tree));
    return tree;
  }

  // The cursor's name: the element or attribute name, or "#document", "#text" and "#comment" for
  // those node kinds.
  std::string CurName(IXMLTree& tree) {
    std::string name;
    EXPECT_TRUE(tree.GetCurNodeName(name));
    return name;
  }

  std::string CurName() { return CurName(*tree_); }

  kttest::TempDir dir_;
  std::unique_ptr<IXMLTree> tree_;
};

TEST_F(XmlTreeTest, TreeThatWasNeverLoadedAnswersFalse) {
  std::string text = "unchanged";
  std::string name = "unchanged";
  int count = -7;
  const std::string savePath = dir_.File("never.xml");
  // Every call, Save included, must fail while no document is loaded, and Save must not create the
  // file.
  const std::vector<std::pair<const char*, std::function<bool()>>> operations = {
      {"Save", [&] { return tree_->Save(savePath); }},
      {"GetNodeValue", [&] { return tree_->GetNodeValue("a", text); }},
      {"AddChildNode", [&] { return tree_->AddChildNode("a", "b"); }},
      {"RemoveCurNode", [&] { return tree_->RemoveCurNode(); }},
      {"RemoveChildren", [&] { return tree_->RemoveChildren(); }},
      {"SetCurNodeByName", [&] { return tree_->SetCurNodeByName("a", 0); }},
      {"SetCurNodeByAbs", [&] { return tree_->SetCurNodeByAbs("/"); }},
      {"GetChildCount", [&] { return tree_->GetChildCount(count); }},
      {"GetChildCountByName", [&] { return tree_->GetChildCountByName("a", count); }},
      {"GetCurNodeValue", [&] { return tree_->GetCurNodeValue(text); }},
      {"GetAttribute", [&] { return tree_->GetAttribute("a", text); }},
      {"SetAttribute", [&] { return tree_->SetAttribute("a", "b"); }},
      {"GetChildByIndex", [&] { return tree_->GetChildByIndex(0, name, text); }},
      {"GetChildText", [&] { return tree_->GetChildText("a", text); }},
      {"MoveToParent", [&] { return tree_->MoveToParent(); }},
      {"GetCurNodeName", [&] { return tree_->GetCurNodeName(name); }},
      {"SetCurNodeByIndex", [&] { return tree_->SetCurNodeByIndex(0); }},
      {"SetCurNodeValue", [&] { return tree_->SetCurNodeValue("a"); }},
      {"HasNode", [&] { return tree_->HasNode("/"); }},
  };
  for (const auto& [operation, call] : operations) {
    EXPECT_FALSE(call()) << operation;
  }
  // The outputs keep their seed values, so no failing call wrote into them.
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(count, -7);
  EXPECT_FALSE(platform::FileExists(savePath));
}

// CreateXMLTree puts a new, unloaded tree into a pointer that already holds a loaded one.
TEST_F(XmlTreeTest, CreateReplacesTheTreeThePointerHeld) {
  ASSERT_TRUE(tree_->LoadXML("<a/>"));
  IXMLTree* before = tree_.get();
  ASSERT_TRUE(CreateXMLTree(tree_));
  ASSERT_NE(tree_, nullptr);
  EXPECT_NE(tree_.get(), before);
  std::string name;
  // The new tree has no document, so even the cursor name is unavailable.
  EXPECT_FALSE(tree_->GetCurNodeName(name));
}

TEST_F(XmlTreeTest, LoadMakesDocumentCurrentAndIndentationIsNoChild) {
  const std::string path = dir_.File("task.bp");
  kttest::WriteFile(path, kBlockInfo);
  ASSERT_TRUE(tree_->Load(path));
  EXPECT_EQ(CurName(), "#document");

  int count = -1;
  ASSERT_TRUE(tree_->GetChildCount(count));
  // The document node has a single child, the root element; the XML declaration is no node and the
  // indentation is dropped.
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(tree_->SetCurNodeByAbs("KTFileBlockInfo"));
  ASSERT_TRUE(tree_->GetChildCount(count));
  // Three BlockItem elements and no whitespace text between them, so positions count elements
  // only.
  EXPECT_EQ(count, 3);
  ASSERT_TRUE(tree_->GetChildCountByName("BlockItem", count));
  EXPECT_EQ(count, 3);
  ASSERT_TRUE(tree_->GetChildCountByName("Nothing", count));
  EXPECT_EQ(count, 0);
  // Index 1 is the second BlockItem; its children are BlockId and BlockMD5, so GetChildByIndex(1)
  // yields BlockMD5 with "bbbb".
  ASSERT_TRUE(tree_->SetCurNodeByIndex(1));
  ASSERT_TRUE(tree_->GetChildCount(count));
  EXPECT_EQ(count, 2);
  std::string name, value;
  ASSERT_TRUE(tree_->GetChildByIndex(1, name, value));
  EXPECT_EQ(name, "BlockMD5");
  EXPECT_EQ(value, "bbbb");
}

TEST_F(XmlTreeTest, SetCurNodeByAbsFindsTheRootFromAnywhere) {
  ASSERT_TRUE(tree_->LoadXML(kBlockInfo));
  const std::vector<std::pair<const char*, std::function<bool()>>> startingPoints = {
      {"document", [] { return true; }},
      {"root", [&] { return tree_->SetCurNodeByAbs("KTFileBlockInfo"); }},
      {"deep element", [&] { return tree_->SetCurNodeByAbs("//BlockItem[3]/BlockMD5"); }},
      {"text node", [&] { return tree_->SetCurNodeByAbs("//BlockItem[2]/BlockId/text()"); }},
      {"attribute", [&] { return tree_->SetCurNodeByAbs("KTFileBlockInfo/@FileSize"); }},
  };
  // From every starting point, even a text or attribute node, SetCurNodeByAbs evaluates from the
  // document, so "KTFileBlockInfo" always reaches the root.
  for (const auto& [where, moveThere] : startingPoints) {
    SCOPED_TRACE(where);
    ASSERT_TRUE(tree_->SetCurNodeByAbs("/"));
    ASSERT_TRUE(moveThere());
    ASSERT_TRUE(tree_->SetCurNodeByAbs("KTFileBlockInfo"));
    EXPECT_EQ(CurName(), "KTFileBlockInfo");
  }
}

TEST_F(XmlTreeTest, SelectionsThatFindNothingLeaveTheCursor) {
  ASSERT_TRUE(tree_->LoadXML(kBlockInfo));
  ASSERT_TRUE(tree_->SetCurNodeByAbs("KTFileBlockInfo"));
  EXPECT_FALSE(tree_->SetCurNodeByAbs("NoSuchRoot"));
  // A path that does not parse, matches nothing or yields a number instead of a node fails alike.
  EXPECT_FALSE(tree_->SetCurNodeByAbs("((("));                 // not an expression
  EXPECT_FALSE(tree_->SetCurNodeByAbs("count(//BlockItem)"));  // a number, no node
  EXPECT_FALSE(tree_->SetCurNodeByName("BlockItem", 3));
  // Indices are zero-based: with three BlockItems, 3 is one past the end, and negatives are
  // refused.
  EXPECT_FALSE(tree_->SetCurNodeByName("BlockItem", -1));
  EXPECT_FALSE(tree_->SetCurNodeByIndex(3));
  EXPECT_FALSE(tree_->SetCurNodeByIndex(-1));
  // After every failed move the cursor is still on the root.
  EXPECT_EQ(CurName(), "KTFileBlockInfo");
}

TEST_F(XmlTreeTest, SetCurNodeByNameCountsOnlyChildrenOfThatName) {
  ASSERT_TRUE(tree_->LoadXML(
      "<KTFileBlockInfo><Other/><BlockItem><BlockId>1</BlockId></BlockItem><Other/>"
      "<BlockItem><BlockId>2</BlockId><BlockItem><BlockId>nested</BlockId></BlockItem>"
      "</BlockItem></KTFileBlockInfo>"));
  const struct {
    int index;
    const char* blockId;
  } cases[] = {{0, "1"}, {1, "2"}};
  // Index 0 is the first BlockItem child and 1 the second; the Other elements between them are not
  // counted.
  for (const auto& c : cases) {
    ASSERT_TRUE(tree_->SetCurNodeByAbs("KTFileBlockInfo"));
    ASSERT_TRUE(tree_->SetCurNodeByName("BlockItem", c.index));
    std::string id;
    ASSERT_TRUE(tree_->GetChildText("BlockId", id));
    EXPECT_EQ(id, c.blockId) << c.index;
  }
  ASSERT_TRUE(tree_->SetCurNodeByAbs("KTFileBlockInfo"));
  EXPECT_FALSE(tree_->SetCurNodeByName("BlockItem", 2));  // the nested one is no child
}

TEST_F(XmlTreeTest, MissingThingsAnswerFalseAndLeaveOutputsAlone) {
  ASSERT_TRUE(tree_->LoadXML(kBlockInfo));
  ASSERT_TRUE(tree_->SetCurNodeByAbs("KTFileBlockInfo"));
  std::string text = "sentinel";
  std::string name = "sentinel";
  EXPECT_FALSE(tree_->GetAttribute("DownloadedSize", text));
  EXPECT_FALSE(tree_->GetChildText("BlockId", text));  // only grandchildren have one
  EXPECT_FALSE(tree_->GetNodeValue("BlockItem/Missing", text));
  // Index 3 is past the three BlockItems.
  EXPECT_FALSE(tree_->GetChildByIndex(3, name, text));
  EXPECT_FALSE(tree_->HasNode("Missing"));
  EXPECT_EQ(text, "sentinel");
  EXPECT_EQ(name, "sentinel");

  // Attributes belong to elements: a text node has none to read or write.
  ASSERT_TRUE(tree_->SetCurNodeByAbs("//BlockId/text()"));
  EXPECT_FALSE(tree_->GetAttribute("FileSize", text));
  EXPECT_FALSE(tree_->SetAttribute("FileSize", "1"));
  EXPECT_EQ(text, "sentinel");
}

TEST_F(XmlTreeTest, ValuesOfElementsAttributesAndPaths) {
  ASSERT_TRUE(tree_->LoadXML(kBlockInfo));
  ASSERT_TRUE(tree_->SetCurNodeByAbs("KTFileBlockInfo"));
  const struct {
    const char* path;
    const char* value;
  } cases[] = {
      {"@FileSize", "2500"},
      {"BlockItem/BlockMD5", "aaaa"},  // the first in document order
      {"BlockItem[2]/BlockId", "2"},
      {"BlockItem[3]", "3cccc"},  // an element's value is all of its text
  };
  // Paths are evaluated from the cursor, here the root, and HasNode accepts the same paths that
  // GetNodeValue reads.
  for (const auto& c : cases) {
    std::string value;
    EXPECT_TRUE(tree_->GetNodeValue(c.path, value)) << c.path;
    EXPECT_EQ(value, c.value) << c.path;
    EXPECT_TRUE(tree_->HasNode(c.path)) << c.path;
  }
  std::string value;
  ASSERT_TRUE(tree_->GetAttribute("BlockSize", value));
  EXPECT_EQ(value, "1024");
  // On an attribute the cursor reports the attribute's name, and its value as the node value.
  ASSERT_TRUE(tree_->SetCurNodeByAbs("KTFileBlockInfo/@FileMD5"));
  EXPECT_EQ(CurName(), "FileMD5");
  ASSERT_TRUE(tree_->GetCurNodeValue(value));
  EXPECT_EQ(value, "0123456789abcdef0123456789abcdef");
}

TEST_F(XmlTreeTest, NavigationByPositionAndParent) {
  // Mixed content: a text node, an element and a comment, all three counted as children.
  ASSERT_TRUE(tree_->LoadXML("<a>x<b>y</b><!--c--></a>"));
  ASSERT_TRUE(tree_->SetCurNodeByAbs("a"));
  const struct {
    const char* name;
    const char* value;
  } children[] = {{"#text", "x"}, {"b", "y"}, {"#comment", "c"}};
  int count = 0;
  ASSERT_TRUE(tree_->GetChildCount(count));
  ASSERT_EQ(count, 3);
  for (int i = 0; i < count; ++i) {
    std::string name, value;
    ASSERT_TRUE(tree_->GetChildByIndex(i, name, value));
    EXPECT_EQ(name, children[i].name);
    EXPECT_EQ(value, children[i].value);
    ASSERT_TRUE(tree_->SetCurNodeByIndex(i));
    EXPECT_EQ(CurName(), children[i].name);
    ASSERT_TRUE(tree_->MoveToParent());
    EXPECT_EQ(CurName(), "a");
  }
  // Above the root element lies the document node and above that nothing: the last MoveToParent
  // fails and leaves the cursor where it was.
  ASSERT_TRUE(tree_->MoveToParent());
  EXPECT_EQ(CurName(), "#document");
  EXPECT_FALSE(tree_->MoveToParent());
  EXPECT_EQ(CurName(), "#document");
}

TEST_F(XmlTreeTest, OnlyWhitespaceBetweenElementsIsDropped) {
  const struct {
    const char* xml;
    int children;
    const char* value;
  } cases[] = {
      {"<a>\n  <b/>\n  <c/>\n</a>", 2, ""},
      {"<a>x <b/> y</a>", 3, "x  y"},  // mixed content keeps its text
      {"<a>   </a>", 0, ""},
      {"<a xml:space=\"preserve\">  <b/></a>", 2, "  "},
      {"<a><![CDATA[  ]]></a>", 1, "  "},  // CDATA is text the author asked for
  };
  // Text of only whitespace is dropped unless xml:space="preserve" or CDATA keeps it. Text with
  // anything else in it stays whole, so the mixed case joins "x " and " y" into "x  y".
  for (const auto& c : cases) {
    ASSERT_TRUE(tree_->LoadXML(c.xml)) << c.xml;
    ASSERT_TRUE(tree_->SetCurNodeByAbs("a"));
    int count = -1;
    ASSERT_TRUE(tree_->GetChildCount(count));
    EXPECT_EQ(count, c.children) << c.xml;
    std::string value;
    ASSERT_TRUE(tree_->GetCurNodeValue(value));
    EXPECT_EQ(value, c.value) << c.xml;
  }
}

TEST_F(XmlTreeTest, TextIsStoredLiterallyAndRoundTrips) {
  const std::string path = dir_.File("escape.xml");
  // Holds every character XML escapes plus an entity already written out, which must come back as
  // typed, not decoded.
  const std::string tricky = "a&b<c>&amp;\"'";
  ASSERT_TRUE(tree_->LoadXML("<root><v>old<i>inner</i></v></root>"));
  ASSERT_TRUE(tree_->SetCurNodeByAbs("root"));
  // AddChildNode and SetAttribute act on the cursor's element, the root here.
  ASSERT_TRUE(tree_->AddChildNode("Added", tricky));
  ASSERT_TRUE(tree_->SetAttribute("attr", tricky));
  ASSERT_TRUE(tree_->SetCurNodeByName("v", 0));
  // Setting an element's value replaces all its content, the <i> element included, with one text
  // node.
  ASSERT_TRUE(tree_->SetCurNodeValue(tricky));
  int count = -1;
  ASSERT_TRUE(tree_->GetChildCount(count));
  EXPECT_EQ(count, 1);  // the old content, element included, is gone
  ASSERT_TRUE(tree_->Save(path));

  const std::string saved = kttest::ReadFile(path);
  // In text only &, < and > are escaped, the quotes stay, and the literal "&amp;" becomes
  // "&amp;amp;".
  EXPECT_NE(saved.find("<v>a&amp;b&lt;c&gt;&amp;amp;\"'</v>"), std::string::npos) << saved;

  // A second tree reads the file, so the values come through the saved text rather than memory.
  auto reloaded = NewTree();
  ASSERT_TRUE(reloaded->Load(path));
  std::string value;
  ASSERT_TRUE(reloaded->GetNodeValue("root/v", value));
  EXPECT_EQ(value, tricky);
  ASSERT_TRUE(reloaded->GetNodeValue("root/Added", value));
  EXPECT_EQ(value, tricky);
  ASSERT_TRUE(reloaded->GetNodeValue("root/@attr", value));
  EXPECT_EQ(value, tricky);
}

TEST_F(XmlTreeTest, SetCurNodeValueOnAnAttributeKeepsTheCursorOnIt) {
  ASSERT_TRUE(tree_->LoadXML(kBlockInfo));
  ASSERT_TRUE(tree_->SetCurNodeByAbs("KTFileBlockInfo/@FileSize"));
  // Writing through an attribute cursor changes the attribute itself; afterwards MoveToParent goes
  // from the attribute to its element.
  ASSERT_TRUE(tree_->SetCurNodeValue("4096"));
  std::string value;
  ASSERT_TRUE(tree_->GetCurNodeValue(value));
  EXPECT_EQ(value, "4096");
  ASSERT_TRUE(tree_->MoveToParent());
  ASSERT_TRUE(tree_->GetAttribute("FileSize", value));
  EXPECT_EQ(value, "4096");
}

TEST_F(XmlTreeTest, RemoveCurNodeMakesTheParentCurrent) {
  ASSERT_TRUE(tree_->LoadXML(kBlockInfo));
  ASSERT_TRUE(tree_->SetCurNodeByAbs("//BlockItem[2]/BlockMD5"));
  // Removing a node moves the cursor to its parent: here the BlockItem, left with only its
  // BlockId.
  ASSERT_TRUE(tree_->RemoveCurNode());
  EXPECT_EQ(CurName(), "BlockItem");
  int count = -1;
  ASSERT_TRUE(tree_->GetChildCount(count));
  EXPECT_EQ(count, 1);

  ASSERT_TRUE(tree_->SetCurNodeByAbs("KTFileBlockInfo/@FileSize"));
  // An attribute's parent is its element.
  ASSERT_TRUE(tree_->RemoveCurNode());
  EXPECT_EQ(CurName(), "KTFileBlockInfo");
  std::string value = "sentinel";
  EXPECT_FALSE(tree_->GetAttribute("FileSize", value));

  ASSERT_TRUE(tree_->RemoveCurNode());  // the root element itself
  EXPECT_EQ(CurName(), "#document");
  ASSERT_TRUE(tree_->GetChildCount(count));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(tree_->RemoveCurNode());  // the document stays

  // An empty document takes one new root, and only one.
  EXPECT_TRUE(tree_->AddChildNode("Fresh", ""));
  // A second root element would make two roots, which the tree refuses.
  EXPECT_FALSE(tree_->AddChildNode("Second", ""));
  EXPECT_TRUE(tree_->SetCurNodeByAbs("Fresh"));
}

TEST_F(XmlTreeTest, RemoveChildrenKeepsTheNodeAndItsAttributes) {
  ASSERT_TRUE(tree_->LoadXML(kBlockInfo));
  ASSERT_TRUE(tree_->SetCurNodeByAbs("KTFileBlockInfo"));
  // Only the children go: the element, its attributes and the cursor stay, and new children can be
  // added after.
  ASSERT_TRUE(tree_->RemoveChildren());
  EXPECT_EQ(CurName(), "KTFileBlockInfo");
  int count = -1;
  ASSERT_TRUE(tree_->GetChildCount(count));
  EXPECT_EQ(count, 0);
  EXPECT_FALSE(tree_->HasNode("//BlockItem"));
  std::string value;
  ASSERT_TRUE(tree_->GetAttribute("FileSize", value));
  EXPECT_EQ(value, "2500");
  ASSERT_TRUE(tree_->AddChildNode("BlockItem", ""));
  ASSERT_TRUE(tree_->GetChildCount(count));
  EXPECT_EQ(count, 1);
}

TEST_F(XmlTreeTest, InvalidNamesAreRefused) {
  ASSERT_TRUE(tree_->LoadXML("<a/>"));
  ASSERT_TRUE(tree_->SetCurNodeByAbs("a"));
  // Names must be XML names: nonempty, not starting with a digit, and without spaces, angle
  // brackets or quotes.
  for (const char* bad : {"", "1abc", "a b", "<x>", "a\"b"}) {
    EXPECT_FALSE(tree_->AddChildNode(bad, "v")) << bad;
    EXPECT_FALSE(tree_->SetAttribute(bad, "v")) << bad;
  }
  // None of the refused calls left a child behind.
  int count = -1;
  ASSERT_TRUE(tree_->GetChildCount(count));
  EXPECT_EQ(count, 0);
}

TEST_F(XmlTreeTest, FailedLoadLeavesDocumentAndCursor) {
  const std::string broken = dir_.File("broken.xml");
  kttest::WriteFile(broken, "<KTFileBlockInfo><BlockItem>");
  const std::string empty = dir_.File("empty.xml");
  kttest::WriteFile(empty, "");
  ASSERT_TRUE(tree_->LoadXML(kBlockInfo));
  ASSERT_TRUE(tree_->SetCurNodeByAbs("//BlockItem[2]"));

  // A missing file, a truncated or empty one, a folder, truncated text, two roots and empty text
  // must all fail.
  const std::vector<std::pair<const char*, std::function<bool()>>> failures = {
      {"missing file", [&] { return tree_->Load(dir_.File("missing.xml")); }},
      {"truncated file", [&] { return tree_->Load(broken); }},
      {"empty file", [&] { return tree_->Load(empty); }},
      {"folder", [&] { return tree_->Load(dir_.Path()); }},
      {"truncated text", [&] { return tree_->LoadXML("<a><b></a>"); }},
      {"two roots", [&] { return tree_->LoadXML("<a/><b/>"); }},
      {"empty text", [&] { return tree_->LoadXML(""); }},
  };
  for (const auto& [what, load] : failures) {
    EXPECT_FALSE(load()) << what;
    // After each failure the old document is still loaded and the cursor is still on the second
    // BlockItem.
    EXPECT_EQ(CurName(), "BlockItem") << what;
    std::string id;
    EXPECT_TRUE(tree_->GetChildText("BlockId", id)) << what;
    EXPECT_EQ(id, "2") << what;
  }
}

// The download engine's use: create the breakpoint file from the service's text,
// then record progress block by block, each step on a freshly loaded tree.
TEST_F(XmlTreeTest, BreakpointFileLifecycle) {
  const std::string path = dir_.File("package.bp");
  kttest::WriteFile(path, kBlockInfo);
  {
    auto tree = NewTree();
    ASSERT_TRUE(tree->Load(path));
    ASSERT_TRUE(tree->SetCurNodeByAbs("KTFileBlockInfo"));
    // DownloadedSize on the root holds the total so far, starting at zero.
    ASSERT_TRUE(tree->SetAttribute("DownloadedSize", "0"));
    int blocks = 0;
    ASSERT_TRUE(tree->GetChildCount(blocks));
    ASSERT_EQ(blocks, 3);
    for (int i = 0; i < blocks; ++i) {
      // Each pass returns to the root first, because SetCurNodeByName counts among the cursor's
      // children and the previous pass left the cursor on a BlockItem.
      ASSERT_TRUE(tree->SetCurNodeByAbs("KTFileBlockInfo"));
      ASSERT_TRUE(tree->SetCurNodeByName("BlockItem", i));
      ASSERT_TRUE(tree->SetAttribute("FinishTag", "false"));
      ASSERT_TRUE(tree->AddChildNode("DownloadedSize", "0"));
    }
    ASSERT_TRUE(tree->Save(path));
  }

  // Block 2 done: find it by its id, replace its DownloadedSize, mark it finished.
  {
    auto tree = NewTree();
    ASSERT_TRUE(tree->Load(path));
    ASSERT_TRUE(tree->SetCurNodeByAbs("KTFileBlockInfo"));
    ASSERT_TRUE(tree->SetAttribute("DownloadedSize", "1024"));
    int blocks = 0;
    ASSERT_TRUE(tree->GetChildCount(blocks));
    int found = -1;
    // Blocks are found by their BlockId text, not their position; the loop stops at the first
    // match and found stays -1 if none matches.
    for (int i = 0; i < blocks && found < 0; ++i) {
      std::string id;
      ASSERT_TRUE(tree->SetCurNodeByAbs("KTFileBlockInfo"));
      ASSERT_TRUE(tree->SetCurNodeByName("BlockItem", i));
      if (tree->GetChildText("BlockId", id) && id == "2") found = i;
    }
    // Id 2 is the second BlockItem, index 1.
    ASSERT_EQ(found, 1);
    ASSERT_TRUE(tree->SetCurNodeByAbs("KTFileBlockInfo"));
    ASSERT_TRUE(tree->SetCurNodeByName("BlockItem", found));
    ASSERT_TRUE(tree->SetCurNodeByName("DownloadedSize", 0));
    // The old DownloadedSize is removed and a new one added; RemoveCurNode returns the cursor to
    // the BlockItem for the add.
    ASSERT_TRUE(tree->RemoveCurNode());
    ASSERT_TRUE(tree->AddChildNode("DownloadedSize", "1024"));
    // AddChildNode leaves the cursor on the parent, so FinishTag lands on the BlockItem, not on
    // the new DownloadedSize.
    ASSERT_TRUE(tree->SetAttribute("FinishTag", "true"));
    ASSERT_TRUE(tree->Save(path));
  }

  // What a restart reads back.
  auto tree = NewTree();
  ASSERT_TRUE(tree->Load(path));
  ASSERT_TRUE(tree->SetCurNodeByAbs("KTFileBlockInfo"));
  std::string value;
  ASSERT_TRUE(tree->GetAttribute("DownloadedSize", value));
  EXPECT_EQ(value, "1024");
  int blocks = 0;
  ASSERT_TRUE(tree->GetChildCount(blocks));
  ASSERT_EQ(blocks, 3);
  const struct {
    const char* id;
    const char* md5;
    const char* finishTag;
    const char* downloaded;
  } expected[] = {
      {"1", "aaaa", "false", "0"}, {"2", "bbbb", "true", "1024"}, {"3", "cccc", "false", "0"}};
  // Every block keeps its id and hash and has its own tag and size; the replaced block must hold
  // exactly one DownloadedSize.
  for (int i = 0; i < blocks; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(tree->SetCurNodeByAbs("KTFileBlockInfo"));
    ASSERT_TRUE(tree->SetCurNodeByName("BlockItem", i));
    std::string id, md5, finishTag, downloaded;
    ASSERT_TRUE(tree->GetChildText("BlockId", id));
    ASSERT_TRUE(tree->GetChildText("BlockMD5", md5));
    ASSERT_TRUE(tree->GetAttribute("FinishTag", finishTag));
    ASSERT_TRUE(tree->GetChildText("DownloadedSize", downloaded));
    EXPECT_EQ(id, expected[i].id);
    EXPECT_EQ(md5, expected[i].md5);
    EXPECT_EQ(finishTag, expected[i].finishTag);
    EXPECT_EQ(downloaded, expected[i].downloaded);
    int sizes = 0;
    ASSERT_TRUE(tree->GetChildCountByName("DownloadedSize", sizes));
    EXPECT_EQ(sizes, 1);
  }
}

// GBK bytes of the texts used below.
const char kGbkUpgradeFile[] = "\xc9\xfd\xbc\xb6\xce\xc4\xbc\xfe";  // 升级文件
const char kGbkName[] = "\xc3\xfb\xb3\xc6";                         // 名称
const char kGbkNewVersion[] = "\xd0\xc2\xb0\xe6\xb1\xbe";           // 新版本

TEST_F(XmlTreeTest, GbkDocumentLoadsAndSavesInGbk) {
  const std::string path = dir_.File("list.xml");
  kttest::WriteFile(
      path, std::string("<?xml version=\"1.0\" encoding=\"gbk\"?>\n<FileList Name=\"") + kGbkName +
                "\"><File>" + kGbkUpgradeFile + "</File></FileList>\n");
  // The declared gbk encoding decides how the file is read; values come back in the local code
  // page.
  ASSERT_TRUE(tree_->Load(path));
  ASSERT_TRUE(tree_->SetCurNodeByAbs("FileList"));
  std::string value;
  ASSERT_TRUE(tree_->GetAttribute("Name", value));
  EXPECT_EQ(value, Local("名称"));
  ASSERT_TRUE(tree_->GetChildText("File", value));
  EXPECT_EQ(value, Local("升级文件"));

  ASSERT_TRUE(tree_->SetCurNodeByName("File", 0));
  ASSERT_TRUE(tree_->SetCurNodeValue(Local("新版本")));
  ASSERT_TRUE(tree_->Save(path));

  const std::string saved = kttest::ReadFile(path);
  // Save keeps the declared encoding in the declaration and writes text and attribute bytes in
  // that encoding.
  EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"gbk\"?>\n", 0), 0u) << saved;
  EXPECT_NE(saved.find(std::string("<FileList Name=\"") + kGbkName + "\">"), std::string::npos);
  EXPECT_NE(saved.find(std::string("<File>") + kGbkNewVersion + "</File>"), std::string::npos);
  EXPECT_EQ(saved.find("\xe6\x96\xb0"), std::string::npos) << "UTF-8 bytes in a GBK file";

  auto reloaded = NewTree();
  ASSERT_TRUE(reloaded->Load(path));
  ASSERT_TRUE(reloaded->GetNodeValue("FileList/File", value));
  EXPECT_EQ(value, Local("新版本"));
  ASSERT_TRUE(reloaded->GetNodeValue("FileList/@Name", value));
  EXPECT_EQ(value, Local("名称"));
}

// Text handed over in memory is already in our code page: a declaration saying "gbk"
// decides how the document is saved, not how the text is read.
TEST_F(XmlTreeTest, LoadXMLReadsOurTextAndSavesTheDeclaredEncoding) {
  const std::string path = dir_.File("Update.xml");
  ASSERT_TRUE(tree_->LoadXML("<?xml version=\"1.0\" encoding=\"gbk\"?>\n<FileList/>"));
  ASSERT_TRUE(tree_->SetCurNodeByAbs("FileList"));
  ASSERT_TRUE(tree_->SetAttribute("ProductId", "12"));
  // The value is handed over in the local code page and written in GBK because the declaration
  // says so.
  ASSERT_TRUE(tree_->AddChildNode("File", Local("升级文件")));
  ASSERT_TRUE(tree_->Save(path));

  const std::string saved = kttest::ReadFile(path);
  EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"gbk\"?>\n", 0), 0u) << saved;
  EXPECT_NE(saved.find(std::string("<File>") + kGbkUpgradeFile + "</File>"), std::string::npos)
      << saved;

  auto other = NewTree();
  ASSERT_TRUE(
      other->LoadXML(Local("<?xml version=\"1.0\" encoding=\"gbk\"?><FileList "
                           "Name=\"名称\"><File>升级文件</File></FileList>")));
  std::string value;
  ASSERT_TRUE(other->GetNodeValue("FileList/File", value));
  EXPECT_EQ(value, Local("升级文件"));
  ASSERT_TRUE(other->GetNodeValue("FileList/@Name", value));
  EXPECT_EQ(value, Local("名称"));
}

TEST_F(XmlTreeTest, SaveWithoutDeclaredEncodingWritesUtf8) {
  const std::string path = dir_.File("plain.xml");
  ASSERT_TRUE(tree_->LoadXML(Local("<a>名称</a>")));
  ASSERT_TRUE(tree_->Save(path));
  const std::string saved = kttest::ReadFile(path);
  // Without a declared encoding Save declares UTF-8 and converts the local text into it.
  EXPECT_EQ(saved.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u) << saved;
  EXPECT_NE(saved.find("<a>\xe5\x90\x8d\xe7\xa7\xb0</a>"), std::string::npos) << saved;
}

TEST_F(XmlTreeTest, SavePathIsTakenLiterally) {
  ASSERT_TRUE(tree_->LoadXML(kBlockInfo));
  // Percent escapes, a dot-dot sequence and a scheme-like prefix must be used byte for byte, not
  // decoded as a URI.
  for (const char* name : {"a%20b.bp", "100%.bp", "%2e%2e%2fout.bp", "file:x.bp"}) {
    const std::string path = dir_.File(name);
    ASSERT_TRUE(tree_->Save(path)) << name;
    EXPECT_TRUE(platform::FileExists(path)) << name;
    auto reloaded = NewTree();
    EXPECT_TRUE(reloaded->Load(path)) << name;
    EXPECT_TRUE(reloaded->HasNode("/KTFileBlockInfo/BlockItem")) << name;
  }
  // Had the names been decoded, these are the files that would exist.
  EXPECT_FALSE(platform::FileExists(dir_.File("a b.bp")));
  EXPECT_FALSE(platform::FileExists(dir_.Path() + "../out.bp"));
}

TEST_F(XmlTreeTest, SaveIntoMissingFolderFailsAndLeavesNothing) {
  ASSERT_TRUE(tree_->LoadXML(kBlockInfo));
  EXPECT_FALSE(tree_->Save(dir_.File("no/such/folder/x.bp")));
  // Save creates no folders on the way.
  EXPECT_FALSE(platform::DirectoryExists(dir_.File("no")));
}

// A loopback listener that notices whether anybody connected. Connections are taken
// and closed at once, so a parser that does reach out fails fast instead of waiting
// for an answer.
class Listener {
 public:
  // Binds loopback with port 0, so the kernel picks a free port, read back through getsockname; if
  // any step fails, Port() stays 0 and no thread starts.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
    // The poll timeout of 50 ms bounds how long a stop request waits before the loop sees it.
    acceptor_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd entry{fd_, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) continue;
        // Counted before it leaves the backlog: see SomebodyConnected.
        ++accepted_;
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection >= 0) ::close(connection);
      }
    });
  }
  // Stops and joins the thread before closing the socket that the thread polls.
  ~Listener() {
    if (acceptor_.joinable()) {
      acceptor_.request_stop();
      acceptor_.join();
    }
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }
  // A connection completes in the kernel before connect() returns, so one made during
  // a parse is, once the parse is over, either still in the backlog or already counted.
  bool SomebodyConnected() const {
    pollfd entry{fd_, POLLIN, 0};
    const bool pending = ::poll(&entry, 1, 0) > 0;
    return pending || accepted_ > 0;
  }

 private:
  // Stays -1 if socket() failed; the destructor closes it only when valid.
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the acceptor thread writes it and the test thread reads it.
  std::atomic<int> accepted_{0};
  std::jthread acceptor_;
};

TEST_F(XmlTreeTest, ExternalResourcesAreNeverRead) {
  const std::string secretPath = dir_.File("secret.txt");
  kttest::WriteFile(secretPath, "TOP-SECRET-42");
  Listener listener;
  // A zero port means the listener could not be set up, and the network cases would prove nothing.
  ASSERT_NE(listener.Port(), 0);
  // Both targets can be observed: a fetch of the URL shows up as a connection, and a read of the
  // file shows up as its text in a saved document.
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/x";
  const std::string file = "file://" + secretPath;

  // Each case declares a document type: external or parameter entities, an external DTD, an
  // attribute default, or nested entities growing tenfold per level, where a is ten characters and
  // h would expand to ten to the eighth.
  const struct {
    const char* name;
    std::string xml;
  } attacks[] = {
      {"entity from a local file", "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + file + "\">]><r>&x;</r>"},
      {"entity from a bare path",
       "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + secretPath + "\">]><r>&x;</r>"},
      {"parameter entity from a local file",
       "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + file + "\"> %p;]><r/>"},
      {"entity from the network", "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + url + "\">]><r>&x;</r>"},
      {"parameter entity from the network",
       "<!DOCTYPE r [<!ENTITY % p SYSTEM \"" + url + "\"> %p;]><r/>"},
      {"external DTD from the network", "<!DOCTYPE r SYSTEM \"" + url + "\"><r/>"},
      {"external DTD by public id", "<!DOCTYPE r PUBLIC \"-//X//Y//EN\" \"" + url + "\"><r/>"},
      {"attribute default from an entity",
       "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + file + "\"><!ATTLIST r a CDATA \"&x;\">]><r/>"},
      {"entity bomb",
       "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
       "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d "
       "\"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\">"
       "<!ENTITY e \"&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY f "
       "\"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;\">"
       "<!ENTITY g \"&f;&f;&f;&f;&f;&f;&f;&f;&f;&f;\"><!ENTITY h "
       "\"&g;&g;&g;&g;&g;&g;&g;&g;&g;&g;\">"
       "]><r>&h;</r>"},
  };
  // A small good document is loaded first, so each refused load can be checked against it.
  ASSERT_TRUE(tree_->LoadXML("<safe/>"));
  for (const auto& attack : attacks) {
    SCOPED_TRACE(attack.name);
    const std::string path = dir_.File("attack.xml");
    kttest::WriteFile(path, attack.xml);
    // Documents that declare a document type are refused outright.
    EXPECT_FALSE(tree_->LoadXML(attack.xml));
    EXPECT_FALSE(tree_->Load(path));
    // Checked after both loads, so neither may have opened a connection.
    EXPECT_FALSE(listener.SomebodyConnected());
    // The tree still holds the last good document and nothing else.
    EXPECT_TRUE(tree_->SetCurNodeByAbs("safe"));
    std::string value;
    ASSERT_TRUE(tree_->GetCurNodeValue(value));
    EXPECT_EQ(value, "");
    EXPECT_TRUE(tree_->Save(dir_.File("after.xml")));
    // No part of the file's text may reach the saved document.
    EXPECT_EQ(kttest::ReadFile(dir_.File("after.xml")).find("TOP-SECRET"), std::string::npos);
  }
}

// libxml2's allocator, failing on request: what a machine out of memory gives the
// parser object.
std::atomic<bool> failXmlAllocations{false};
// While failXmlAllocations is set these return null; otherwise they forward to the C library.
void* FailingMalloc(size_t size) { return failXmlAllocations.load() ? nullptr : std::malloc(size); }
void* FailingRealloc(void* block, size_t size) {
  return failXmlAllocations.load() ? nullptr : std::realloc(block, size);
}
char* FailingStrdup(const char* text) { return failXmlAllocations.load() ? nullptr : strdup(text); }

TEST(XmlTreeCreate, ReportsFailureByResultInsteadOfThrowing) {
  std::unique_ptr<IXMLTree> tree;
  ASSERT_TRUE(CreateXMLTree(tree));  // the library is set up before its allocator changes
  xmlFreeFunc oldFree = nullptr;
  xmlMallocFunc oldMalloc = nullptr;
  xmlReallocFunc oldRealloc = nullptr;
  xmlStrdupFunc oldStrdup = nullptr;
  // The previous functions are saved so the process gets them back after the test.
  ASSERT_EQ(xmlMemGet(&oldFree, &oldMalloc, &oldRealloc, &oldStrdup), 0);
  // The free function stays std::free, because blocks allocated before the switch are released
  // through it.
  ASSERT_EQ(xmlMemSetup(std::free, FailingMalloc, FailingRealloc, FailingStrdup), 0);
  failXmlAllocations = true;
  bool created = true;
  // With allocations failing, creation must report false rather than throw.
  EXPECT_NO_THROW(created = CreateXMLTree(tree));
  // Restored right after the call, before any check, so later code gets a working allocator.
  failXmlAllocations = false;
  xmlMemSetup(oldFree, oldMalloc, oldRealloc, oldStrdup);
  EXPECT_FALSE(created);
  // The pointer held a tree from the first call; a failed creation leaves it empty.
  EXPECT_EQ(tree, nullptr);
  // With the allocator back, creation works again.
  EXPECT_TRUE(CreateXMLTree(tree));
}

}  // namespace
