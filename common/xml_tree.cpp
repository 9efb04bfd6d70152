#include "common/xml_tree.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xpath.h>

#include <climits>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "common/log4c.h"
#include "platform/code_page.h"
#include "platform/file.h"

namespace {

// Documents we write hold no secrets; an existing file keeps its own mode anyway.
constexpr unsigned kSavedFileMode = 0644;

struct DocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

struct XPathObjectFree {
  void operator()(xmlXPathObject* object) const { xmlXPathFreeObject(object); }
};
using XPathObjectPtr = std::unique_ptr<xmlXPathObject, XPathObjectFree>;

struct XmlCharFree {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;

// The message of the last libxml2 error on this thread, for the trace log.
thread_local std::string lastXmlError;

std::string TrimmedMessage(const char* message) {
  std::string text = message != nullptr ? message : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

void RememberError(void* /*context*/, xmlErrorPtr error) {
  if (error != nullptr) lastXmlError = TrimmedMessage(error->message);
}

void IgnoreGenericError(void* /*context*/, const char* /*format*/, ...) {}

// libxml2 prints its errors to stderr unless told otherwise; the handlers are kept
// per thread by the library, so every thread that uses a tree installs them once.
void QuietLibraryErrors() {
  thread_local bool installed = false;
  if (installed) return;
  xmlSetStructuredErrorFunc(nullptr, RememberError);
  xmlSetGenericErrorFunc(nullptr, IgnoreGenericError);
  installed = true;
}

// No document of ours refers to anything outside itself, so nothing is ever fetched:
// not from disk, not from the network. The parse options already keep the parser
// from asking; this loader is the backstop for every parse in the process.
xmlParserInputPtr RefuseExternalResource(const char* url, const char* id,
                                         xmlParserCtxtPtr /*context*/) {
  LogException("[EXCEPTION]: External XML resource refused: '%s'",
               url != nullptr ? url : (id != nullptr ? id : ""));
  return nullptr;
}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(RefuseExternalResource);
  });
}

struct ParseState {
  bool refusedDoctype = false;
  std::string error;
};

// A DOCTYPE is where external entities, external DTDs and entity bombs live; none of
// our documents has one, so the parse stops as soon as one appears.
void RefuseDoctype(void* context, const xmlChar* /*name*/, const xmlChar* /*externalId*/,
                   const xmlChar* /*systemId*/) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  auto* state = static_cast<ParseState*>(parser->_private);
  state->refusedDoctype = true;
  state->error = "document type declarations are not accepted";
  xmlStopParser(parser);
}

void RememberParseError(void* context, xmlErrorPtr error) {
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  auto* state = static_cast<ParseState*>(parser->_private);
  if (error != nullptr && error->level >= XML_ERR_ERROR && state->error.empty()) {
    state->error = TrimmedMessage(error->message);
  }
}

// Parses `bytes`. With `forceUtf8` the bytes are read as UTF-8 whatever the XML
// declaration claims; otherwise the declared encoding (or the byte-order mark) rules.
DocPtr Parse(std::string_view bytes, bool forceUtf8, std::string& error) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    error = "document too large";
    return nullptr;
  }
  xmlParserCtxtPtr parser = xmlCreateMemoryParserCtxt(bytes.data(), static_cast<int>(bytes.size()));
  if (parser == nullptr) {
    error = "cannot create a parser";
    return nullptr;
  }
  ParseState state;
  int options = XML_PARSE_NONET;
  if (forceUtf8) options |= XML_PARSE_IGNORE_ENC;
  xmlCtxtUseOptions(parser, options);
  // The library defaults are process-wide settings anybody could have changed; pin
  // the ones that would read outside the document or expand entities.
  parser->loadsubset = 0;
  parser->replaceEntities = 0;
  parser->validate = 0;
  parser->_private = &state;
  parser->sax->internalSubset = RefuseDoctype;
  parser->sax->serror = RememberParseError;

  xmlParseDocument(parser);

  DocPtr doc(parser->myDoc);
  parser->myDoc = nullptr;
  const bool ok = parser->wellFormed != 0 && !state.refusedDoctype && doc != nullptr;
  xmlFreeParserCtxt(parser);
  if (!ok) {
    error = state.error.empty() ? "not well-formed" : state.error;
    return nullptr;
  }
  return doc;
}

// The node after `node` in document order once `node`'s own subtree is skipped,
// staying inside `top`.
xmlNodePtr NextOutside(xmlNodePtr node, xmlNodePtr top) {
  while (node != nullptr && node != top) {
    if (node->next != nullptr) return node->next;
    node = node->parent;
  }
  return nullptr;
}

// Drops whitespace-only text nodes (the indentation between elements) unless an
// xml:space="preserve" asks to keep them. Iterative, so depth costs no stack.
void DropBlankText(xmlDocPtr doc) {
  const auto top = reinterpret_cast<xmlNodePtr>(doc);
  xmlNodePtr node = top->children;
  while (node != nullptr) {
    if (node->type == XML_TEXT_NODE && xmlIsBlankNode(node) &&
        xmlNodeGetSpacePreserve(node->parent) != 1) {
      xmlNodePtr next = NextOutside(node, top);
      xmlUnlinkNode(node);
      xmlFreeNode(node);
      node = next;
    } else if (node->type == XML_ELEMENT_NODE && node->children != nullptr) {
      node = node->children;
    } else {
      node = NextOutside(node, top);
    }
  }
}

// The encoding named by the XML declaration at the start of `text`, or "".
std::string DeclaredEncoding(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  if (!text.starts_with("<?xml")) return {};
  const size_t end = text.find("?>");
  if (end == std::string_view::npos) return {};
  std::string_view decl = text.substr(5, end - 5);
  size_t pos = decl.find("encoding");
  if (pos == std::string_view::npos) return {};
  pos += 8;
  auto skipSpace = [&] {
    while (pos < decl.size() &&
           (decl[pos] == ' ' || decl[pos] == '\t' || decl[pos] == '\r' || decl[pos] == '\n')) {
      ++pos;
    }
  };
  skipSpace();
  if (pos >= decl.size() || decl[pos] != '=') return {};
  ++pos;
  skipSpace();
  if (pos >= decl.size() || (decl[pos] != '"' && decl[pos] != '\'')) return {};
  const char quote = decl[pos++];
  const size_t close = decl.find(quote, pos);
  if (close == std::string_view::npos) return {};
  return std::string(decl.substr(pos, close - pos));
}

std::string ToUtf8(std::string text) {
  platform::AnsiToUtf8(text);
  return text;
}

std::string ToLocal(const xmlChar* text) {
  std::string out = text != nullptr ? reinterpret_cast<const char*>(text) : "";
  platform::Utf8ToAnsi(out);
  return out;
}

const xmlChar* Xml(const std::string& text) {
  return reinterpret_cast<const xmlChar*>(text.c_str());
}

// Nodes the cursor may stand on. Everything else a tree can hold (namespace nodes
// copied out by XPath, DTD declarations, entity references) has a different layout
// or shared ownership, and is never handed out.
bool IsCursorNode(const xmlNode* node) {
  switch (node->type) {
    case XML_DOCUMENT_NODE:
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      return true;
    default:
      return false;
  }
}

bool IsContainer(const xmlNode* node) {
  return node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE;
}

std::vector<xmlNodePtr> Children(xmlNodePtr node) {
  std::vector<xmlNodePtr> children;
  if (!IsContainer(node)) return children;
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (IsCursorNode(child)) children.push_back(child);
  }
  return children;
}

std::string NodeName(const xmlNode* node) {
  switch (node->type) {
    case XML_DOCUMENT_NODE:
      return "#document";
    case XML_TEXT_NODE:
      return "#text";
    case XML_CDATA_SECTION_NODE:
      return "#cdata-section";
    case XML_COMMENT_NODE:
      return "#comment";
    default:
      break;
  }
  std::string name;
  if ((node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE) && node->ns != nullptr &&
      node->ns->prefix != nullptr) {
    name = reinterpret_cast<const char*>(node->ns->prefix);
    name += ':';
  }
  if (node->name != nullptr) name += reinterpret_cast<const char*>(node->name);
  return name;
}

// Text content of an element (all its text, CDATA included), value of an attribute,
// content of a text, comment or processing instruction.
std::string NodeValue(xmlNodePtr node) {
  XmlCharPtr content(xmlNodeGetContent(node));
  return ToLocal(content.get());
}

// The cursor nodes `path` selects with `context` as the context node, in document
// order; empty when the path is not a valid node-set expression.
std::vector<xmlNodePtr> Select(xmlDocPtr doc, xmlNodePtr context, const std::string& path) {
  std::vector<xmlNodePtr> nodes;
  xmlXPathContextPtr xpath = xmlXPathNewContext(doc);
  if (xpath == nullptr) return nodes;
  xpath->node = context;
  xpath->error = RememberError;
  XPathObjectPtr result(xmlXPathEvalExpression(Xml(ToUtf8(path)), xpath));
  xmlXPathFreeContext(xpath);
  if (result == nullptr || result->type != XPATH_NODESET || result->nodesetval == nullptr) {
    return nodes;
  }
  const xmlNodeSet* set = result->nodesetval;
  for (int i = 0; i < set->nodeNr; ++i) {
    if (IsCursorNode(set->nodeTab[i])) nodes.push_back(set->nodeTab[i]);
  }
  return nodes;
}

bool IsValidName(const std::string& utf8Name) {
  return !utf8Name.empty() && xmlValidateName(Xml(utf8Name), 0) == 0;
}

class CXMLTreeImp : public IXMLTree {
 public:
  CXMLTreeImp();
  ~CXMLTreeImp() override = default;
  CXMLTreeImp(const CXMLTreeImp&) = delete;
  CXMLTreeImp& operator=(const CXMLTreeImp&) = delete;

  bool LoadXML(const std::string& text) override;
  bool Load(const std::string& path) override;
  bool Save(const std::string& path) override;
  bool GetNodeValue(const std::string& path, std::string& text) override;
  bool AddChildNode(const std::string& name, const std::string& text) override;
  bool RemoveCurNode() override;
  bool RemoveChildren() override;
  bool SetCurNodeByName(const std::string& name, int index) override;
  bool SetCurNodeByAbs(const std::string& path) override;
  bool GetChildCount(int& count) override;
  bool GetChildCountByName(const std::string& name, int& count) override;
  bool GetCurNodeValue(std::string& text) override;
  bool GetAttribute(const std::string& name, std::string& text) override;
  bool SetAttribute(const std::string& name, const std::string& text) override;
  bool GetChildByIndex(int index, std::string& name, std::string& value) override;
  bool GetChildText(const std::string& name, std::string& text) override;
  bool MoveToParent() override;
  bool GetCurNodeName(std::string& name) override;
  bool SetCurNodeByIndex(int index) override;
  bool SetCurNodeToNextSibling(const std::string& name) override;
  bool SetCurNodeValue(const std::string& text) override;
  bool HasNode(const std::string& path) override;

 private:
  // Takes a freshly parsed document; the document node becomes current.
  void Adopt(DocPtr doc);
  xmlNodePtr DocumentNode() const { return reinterpret_cast<xmlNodePtr>(document_.get()); }
  bool Loaded() const { return document_ != nullptr && currentNode_ != nullptr; }

  DocPtr document_;
  // Points into document_; null until the first successful load.
  xmlNodePtr currentNode_ = nullptr;
};

CXMLTreeImp::CXMLTreeImp() {
  InitLibrary();
  QuietLibraryErrors();
  document_.reset(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
  if (document_ == nullptr) {
    const xmlError* error = xmlGetLastError();
    const std::string reason = error != nullptr && error->message != nullptr
                                   ? TrimmedMessage(error->message)
                                   : std::string("unknow error");
    LogException("CXMLTreeImp CreateInstance Faild , %s", reason.c_str());
    std::string message = "不能创建XML解析器对象";
    platform::Utf8ToAnsi(message);
    throw std::runtime_error(message);
  }
}

void CXMLTreeImp::Adopt(DocPtr doc) {
  DropBlankText(doc.get());
  document_ = std::move(doc);
  currentNode_ = DocumentNode();
}

bool CXMLTreeImp::LoadXML(const std::string& text) {
  QuietLibraryErrors();
  const std::string utf8 = ToUtf8(text);
  std::string error;
  DocPtr doc = Parse(utf8, /*forceUtf8=*/true, error);
  if (doc == nullptr) {
    LogTrace("[EXCEPTION]: LoadXML failed: %s", error.c_str());
    return false;
  }
  // The bytes were read as UTF-8, but a save writes the encoding the text declares.
  const std::string declared = DeclaredEncoding(utf8);
  if (!declared.empty()) {
    if (doc->encoding != nullptr) xmlFree(const_cast<xmlChar*>(doc->encoding));
    doc->encoding = xmlStrdup(Xml(declared));
  }
  Adopt(std::move(doc));
  return true;
}

bool CXMLTreeImp::Load(const std::string& path) {
  QuietLibraryErrors();
  std::string bytes;
  if (!platform::ReadWholeFile(path, bytes)) {
    LogTrace("[EXCEPTION]: Load('%s') cannot read the file", path.c_str());
    return false;
  }
  std::string error;
  DocPtr doc = Parse(bytes, /*forceUtf8=*/false, error);
  if (doc == nullptr) {
    LogTrace("[EXCEPTION]: Load('%s') failed: %s", path.c_str(), error.c_str());
    return false;
  }
  Adopt(std::move(doc));
  return true;
}

bool CXMLTreeImp::Save(const std::string& path) {
  if (!Loaded()) return false;
  QuietLibraryErrors();
  const char* encoding =
      document_->encoding != nullptr ? reinterpret_cast<const char*>(document_->encoding) : "UTF-8";
  xmlChar* memory = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(document_.get(), &memory, &size, encoding, 1);
  if (memory == nullptr) {
    LogTrace("[EXCEPTION]: Save('%s') cannot write encoding '%s': %s", path.c_str(), encoding,
             lastXmlError.c_str());
    return false;
  }
  const XmlCharPtr owner(memory);
  return platform::WriteFileAtomic(
      path, std::string_view(reinterpret_cast<const char*>(memory), static_cast<size_t>(size)),
      kSavedFileMode);
}

bool CXMLTreeImp::GetNodeValue(const std::string& path, std::string& text) {
  if (!Loaded()) return false;
  const std::vector<xmlNodePtr> nodes = Select(document_.get(), currentNode_, path);
  if (nodes.empty()) return false;
  text = NodeValue(nodes.front());
  return true;
}

bool CXMLTreeImp::AddChildNode(const std::string& name, const std::string& text) {
  if (!Loaded() || !IsContainer(currentNode_)) return false;
  // A document has one root element at most.
  if (currentNode_ == DocumentNode() && xmlDocGetRootElement(document_.get()) != nullptr) {
    return false;
  }
  const std::string utf8Name = ToUtf8(name);
  if (!IsValidName(utf8Name)) return false;
  const std::string utf8Text = ToUtf8(text);
  // The raw form stores the text as it is; the markup-parsing form would read
  // "&amp;" in the caller's text as an entity.
  xmlNodePtr element = xmlNewDocRawNode(document_.get(), nullptr, Xml(utf8Name),
                                        utf8Text.empty() ? nullptr : Xml(utf8Text));
  if (element == nullptr) return false;
  if (xmlAddChild(currentNode_, element) == nullptr) {
    xmlFreeNode(element);
    return false;
  }
  return true;
}

bool CXMLTreeImp::RemoveCurNode() {
  if (!Loaded() || currentNode_ == DocumentNode()) return false;
  xmlNodePtr parent = currentNode_->parent;
  if (parent == nullptr) return false;
  if (currentNode_->type == XML_ATTRIBUTE_NODE) {
    if (xmlRemoveProp(reinterpret_cast<xmlAttrPtr>(currentNode_)) != 0) return false;
  } else {
    xmlUnlinkNode(currentNode_);
    xmlFreeNode(currentNode_);
  }
  currentNode_ = parent;
  return true;
}

bool CXMLTreeImp::RemoveChildren() {
  if (!Loaded() || !IsContainer(currentNode_)) return false;
  while (currentNode_->children != nullptr) {
    xmlNodePtr child = currentNode_->children;
    xmlUnlinkNode(child);
    xmlFreeNode(child);
  }
  return true;
}

bool CXMLTreeImp::SetCurNodeByName(const std::string& name, int index) {
  if (!Loaded() || index < 0) return false;
  const std::vector<xmlNodePtr> nodes = Select(document_.get(), currentNode_, "./" + name);
  if (static_cast<size_t>(index) >= nodes.size()) return false;
  currentNode_ = nodes[static_cast<size_t>(index)];
  return true;
}

bool CXMLTreeImp::SetCurNodeByAbs(const std::string& path) {
  if (!Loaded()) return false;
  const std::vector<xmlNodePtr> nodes = Select(document_.get(), DocumentNode(), path);
  if (nodes.empty()) return false;
  currentNode_ = nodes.front();
  return true;
}

bool CXMLTreeImp::GetChildCount(int& count) {
  if (!Loaded()) return false;
  count = static_cast<int>(Children(currentNode_).size());
  return true;
}

bool CXMLTreeImp::GetChildCountByName(const std::string& name, int& count) {
  if (!Loaded()) return false;
  // An unusable path counts nothing, like a path that matches nothing.
  count = static_cast<int>(Select(document_.get(), currentNode_, "./" + name).size());
  return true;
}

bool CXMLTreeImp::GetCurNodeValue(std::string& text) {
  if (!Loaded()) return false;
  text = NodeValue(currentNode_);
  return true;
}

bool CXMLTreeImp::GetAttribute(const std::string& name, std::string& text) {
  if (!Loaded() || currentNode_->type != XML_ELEMENT_NODE) return false;
  XmlCharPtr value(xmlGetProp(currentNode_, Xml(ToUtf8(name))));
  if (value == nullptr) return false;
  text = ToLocal(value.get());
  return true;
}

bool CXMLTreeImp::SetAttribute(const std::string& name, const std::string& text) {
  if (!Loaded() || currentNode_->type != XML_ELEMENT_NODE) return false;
  const std::string utf8Name = ToUtf8(name);
  if (!IsValidName(utf8Name)) return false;
  return xmlSetProp(currentNode_, Xml(utf8Name), Xml(ToUtf8(text))) != nullptr;
}

bool CXMLTreeImp::GetChildByIndex(int index, std::string& name, std::string& value) {
  if (!Loaded() || index < 0) return false;
  const std::vector<xmlNodePtr> children = Children(currentNode_);
  if (static_cast<size_t>(index) >= children.size()) return false;
  xmlNodePtr child = children[static_cast<size_t>(index)];
  std::string childName = NodeName(child);
  platform::Utf8ToAnsi(childName);
  value = NodeValue(child);
  name = std::move(childName);
  return true;
}

bool CXMLTreeImp::GetChildText(const std::string& name, std::string& text) {
  if (!Loaded()) return false;
  const std::string utf8Name = ToUtf8(name);
  for (xmlNodePtr child : Children(currentNode_)) {
    if (child->type == XML_ELEMENT_NODE && NodeName(child) == utf8Name) {
      text = NodeValue(child);
      return true;
    }
  }
  return false;
}

bool CXMLTreeImp::MoveToParent() {
  if (!Loaded() || currentNode_ == DocumentNode() || currentNode_->parent == nullptr) return false;
  currentNode_ = currentNode_->parent;
  return true;
}

bool CXMLTreeImp::GetCurNodeName(std::string& name) {
  if (!Loaded()) return false;
  name = NodeName(currentNode_);
  platform::Utf8ToAnsi(name);
  return true;
}

bool CXMLTreeImp::SetCurNodeByIndex(int index) {
  if (!Loaded() || index < 0) return false;
  const std::vector<xmlNodePtr> children = Children(currentNode_);
  if (static_cast<size_t>(index) >= children.size()) return false;
  currentNode_ = children[static_cast<size_t>(index)];
  return true;
}

bool CXMLTreeImp::SetCurNodeToNextSibling(const std::string& name) {
  if (!Loaded() || currentNode_->type != XML_ELEMENT_NODE) return false;
  const std::string utf8Name = ToUtf8(name);
  for (xmlNodePtr next = currentNode_->next; next != nullptr; next = next->next) {
    if (next->type == XML_ELEMENT_NODE && NodeName(next) == utf8Name) {
      currentNode_ = next;
      return true;
    }
  }
  return false;
}

bool CXMLTreeImp::SetCurNodeValue(const std::string& text) {
  if (!Loaded()) return false;
  const std::string utf8 = ToUtf8(text);
  switch (currentNode_->type) {
    case XML_ELEMENT_NODE: {
      // Plain text replaces whatever the element held; it is never parsed for markup.
      xmlFreeNodeList(currentNode_->children);
      currentNode_->children = nullptr;
      currentNode_->last = nullptr;
      if (utf8.empty()) return true;
      xmlNodePtr textNode = xmlNewDocText(document_.get(), Xml(utf8));
      if (textNode == nullptr) return false;
      if (xmlAddChild(currentNode_, textNode) == nullptr) {
        xmlFreeNode(textNode);
        return false;
      }
      return true;
    }
    case XML_ATTRIBUTE_NODE: {
      // Replacing through the owner keeps the same attribute node, so the cursor
      // stays valid.
      auto* attribute = reinterpret_cast<xmlAttrPtr>(currentNode_);
      return xmlSetNsProp(attribute->parent, attribute->ns, attribute->name, Xml(utf8)) ==
             attribute;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
      xmlNodeSetContent(currentNode_, Xml(utf8));
      return true;
    default:
      return false;
  }
}

bool CXMLTreeImp::HasNode(const std::string& path) {
  if (!Loaded()) return false;
  return !Select(document_.get(), currentNode_, path).empty();
}

}  // namespace

bool CreateXMLTree(std::unique_ptr<IXMLTree>& tree) {
  // The parser object's construction throws when the library cannot make a document
  // (it logs why): that is this function's false, so no caller needs a handler.
  try {
    tree = std::make_unique<CXMLTreeImp>();
    return true;
  } catch (const std::exception&) {
    tree.reset();
    return false;
  }
}
