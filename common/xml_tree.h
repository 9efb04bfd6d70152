// An XML document with a current-node cursor: the breakpoint file and the program-file
// list are read, navigated and written through it.
//
// Paths are XPath 1.0 expressions evaluated from the current node (SetCurNodeByAbs:
// from the document). Texts (paths, names, values) cross the interface in the local
// code page. A node's "value" is the text content of an element and the value of an
// attribute. Every operation answers false on failure and then leaves its output
// arguments, the cursor and the document as they were; before the first successful
// load there is no current node and every operation answers false.
//
// Whitespace-only text between elements is dropped when a document is parsed, so
// child counts and positions see the elements (and any real text) only.
//
// Documents carrying a DOCTYPE are refused: nothing this program reads has one, and
// refusing it keeps external entities, external DTDs and entity expansion out
// entirely.
//
// One tree is used by one thread at a time; each user makes its own.
#pragma once

#include <memory>
#include <string>

class IXMLTree {
 public:
  virtual ~IXMLTree() = default;

  // Parses `text`; on success the document node becomes current.
  virtual bool LoadXML(const std::string& text) = 0;
  // Loads the file at `path` (a plain file path, never a URL), honouring the
  // encoding the document declares; on success the document node becomes current.
  virtual bool Load(const std::string& path) = 0;
  // Writes the document to exactly `path`, in the encoding it declares (UTF-8 when
  // it declares none). The file is replaced whole or not at all.
  virtual bool Save(const std::string& path) = 0;
  // Value of the first node `path` selects from the current node.
  virtual bool GetNodeValue(const std::string& path, std::string& text) = 0;
  // Appends an element `name` whose content is `text` (taken literally, never parsed
  // for markup) to the current node.
  virtual bool AddChildNode(const std::string& name, const std::string& text) = 0;
  // Removes the current node; its parent becomes current.
  virtual bool RemoveCurNode() = 0;
  // Removes every child of the current node.
  virtual bool RemoveChildren() = 0;
  // Makes the index-th (from 0) child element called `name` current.
  virtual bool SetCurNodeByName(const std::string& name, int index) = 0;
  // Makes the first node `path` selects from the document current, whatever the
  // current node was.
  virtual bool SetCurNodeByAbs(const std::string& path) = 0;
  // Number of child nodes of the current node.
  virtual bool GetChildCount(int& count) = 0;
  // Number of child elements called `name` of the current node.
  virtual bool GetChildCountByName(const std::string& name, int& count) = 0;
  virtual bool GetCurNodeValue(std::string& text) = 0;
  // Value of the current element's attribute; false when it has none of that name.
  virtual bool GetAttribute(const std::string& name, std::string& text) = 0;
  // Creates or replaces an attribute of the current element (value taken literally).
  virtual bool SetAttribute(const std::string& name, const std::string& text) = 0;
  // Name and value of the index-th (from 0) child node of the current node; text
  // nodes are named "#text", comments "#comment".
  virtual bool GetChildByIndex(int index, std::string& name, std::string& value) = 0;
  // Value of the first child element called `name`; false when there is none.
  virtual bool GetChildText(const std::string& name, std::string& text) = 0;
  virtual bool MoveToParent() = 0;
  // Name of the current node ("#document" for the document node).
  virtual bool GetCurNodeName(std::string& name) = 0;
  // Makes the index-th (from 0) child node current.
  virtual bool SetCurNodeByIndex(int index) = 0;
  // Makes the next sibling element called `name` of the current element current; false
  // when there is none. Walking a long list of items this way costs one step per item,
  // where selecting each by index costs the whole list every time.
  virtual bool SetCurNodeToNextSibling(const std::string& name) = 0;
  // Replaces the content of the current node with `text` (taken literally).
  virtual bool SetCurNodeValue(const std::string& text) = 0;
  // True when `path` selects at least one node from the current node.
  virtual bool HasNode(const std::string& path) = 0;
};

// Replaces what `tree` held with a new, empty tree and answers true. False (logged,
// `tree` empty) when no document can be created at all; never throws.
bool CreateXMLTree(std::unique_ptr<IXMLTree>& tree);
