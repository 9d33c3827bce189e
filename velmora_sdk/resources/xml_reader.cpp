// The gateway resource document reader on libxml2 (see xml_reader.h).
#include "resources/xml_reader.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include "log.h"
#include "vpn_errors.h"

namespace velmora {

namespace {

// Guards the one-time setup in xml_reader_init.
std::once_flag g_init_once;

// libxml2's messages go to the log, never to stderr. The handlers are
// per-thread in libxml2, so every parse installs them for its own thread.
void generic_error(void*, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlogprint(LOG_LVL_DEBUG, __FILE_NAME__, __LINE__, fmt, ap);
  va_end(ap);
}

// A null error record is ignored; otherwise libxml2's line number and message go to the log as a
// warning.
void structured_error(void*, xmlErrorPtr e) {
  if (!e) return;
  LOGW("xml: line %d: %s", e->line, e->message ? e->message : "(no message)\n");
}

// External entities and DTDs are never loaded, whatever a document asks.
xmlParserInputPtr no_external_entity(const char* url, const char*, xmlParserCtxtPtr) {
  // Returning null gives libxml2 no input for any external URL, so no entity or DTD is ever read
  // from outside the document.
  LOGW("xml: external entity refused [%s]\n", url ? url : "");
  return nullptr;
}

// Run on every parse because the thread defaults set in xml_reader_init only reach threads created
// after that call.
void install_thread_handlers() {
  xmlSetGenericErrorFunc(nullptr, generic_error);
  xmlSetStructuredErrorFunc(nullptr, structured_error);
}

std::string_view name_of(const xmlNode* n) {
  return n && n->name ? std::string_view(reinterpret_cast<const char*>(n->name)) : std::string_view();
}

bool is_element(const xmlNode* n, std::string_view name) {
  return n->type == XML_ELEMENT_NODE && name_of(n) == name;
}

bool is_text(const xmlNode* n) { return n && (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE); }

void append_text(std::string& out, const xmlNode* n) {
  // Caps the gathered text at XML_TEXT_MAX in total. With 4000 characters already held, a
  // 200-character child adds only 96.
  if (!n->content || out.size() >= XML_TEXT_MAX) return;
  std::string_view t(reinterpret_cast<const char*>(n->content));
  out.append(t.substr(0, XML_TEXT_MAX - out.size()));
}

// The text of a node's own text and CDATA children (entity references and
// elements are not looked into). False when it has none.
bool own_text(const xmlNode* first_child, std::string& out) {
  out.clear();
  bool any = false;
  // Any text or CDATA child makes the result true, even one with empty content; other children
  // between them are skipped.
  for (const xmlNode* c = first_child; c; c = c->next) {
    if (!is_text(c)) continue;
    any = true;
    append_text(out, c);
  }
  return any;
}

// The text of the first child node, when that child is text or CDATA.
bool first_child_text(const xmlNode* n, std::string& out) {
  out.clear();
  // Only the very first child is looked at, so a comment or element before the text makes this
  // false.
  if (!is_text(n->children)) return false;
  append_text(out, n->children);
  return true;
}

// An attribute's value from its text children only.
bool attr_value(const xmlAttr* a, std::string& out) { return own_text(a->children, out); }

const xmlAttr* find_attr(const xmlNode* n, std::string_view name) {
  for (const xmlAttr* a = n->properties; a; a = a->next)
    if (a->name && std::string_view(reinterpret_cast<const char*>(a->name)) == name) return a;
  return nullptr;
}

// Compares letters case-insensitively and fails on any non-letter. "Id" matches "ID", but any name
// holding a digit or symbol never matches.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if ((a[i] | 0x20) != (b[i] | 0x20) || !((a[i] >= 'A' && a[i] <= 'Z') || (a[i] >= 'a' && a[i] <= 'z')))
      return false;
  return true;
}

// A decimal number the way the gateway writes it: leading blanks, an
// optional sign, digits; what follows is ignored; clamped to int.
int decimal(std::string_view t) {
  // "  -42abc" gives -42 and an empty text gives 0. Digits stop accumulating at INT_MAX+1, so
  // "-2147483648" yields INT_MIN while "99999999999" yields INT_MAX.
  std::size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  bool neg = false;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) neg = t[i++] == '-';
  long long v = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    v = v * 10 + (t[i] - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (neg) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}

// Elements nested deeper than the limit (walked without recursion).
bool too_deep(const xmlNode* root) {
  // depth is the level of the node n points at, with the root at 1. It rises on entering any
  // element's children, text included. A text child of a level-64 element therefore sits at 65 and
  // trips the limit.
  int depth = 1;
  const xmlNode* n = root;
  for (;;) {
    if (n->type == XML_ELEMENT_NODE && n->children) {
      if (++depth > XML_DEPTH_MAX) return true;
      n = n->children;
      continue;
    }
    // Climbing stops at root, so root's own siblings are never walked.
    while (n != root && !n->next) {
      n = n->parent;
      --depth;
    }
    if (n == root) return false;
    n = n->next;
  }
}

// An entry needs an SSO attribute. Its ID comes from an attribute named exactly "ID"; failing
// that, from the first case-insensitive match with non-empty text. The id and sso strings are
// reused across entries, and own_text clears them each time.
void handle_webapps(const xmlNode* sec, XmlFindings& f) {
  std::string id, sso;
  for (const xmlNode* c = sec->children; c; c = c->next) {
    if (!is_element(c, "WebApp")) continue;
    const xmlAttr* s = find_attr(c, "SSO");
    if (!s) continue;
    attr_value(s, sso);
    bool has_id = false;
    if (const xmlAttr* a = find_attr(c, "ID")) {
      has_id = attr_value(a, id);
    } else {
      for (const xmlAttr* x = c->properties; x && !has_id; x = x->next)
        if (x->name && iequal(reinterpret_cast<const char*>(x->name), "ID"))
          has_id = attr_value(x, id) && !id.empty();
    }
    if (!has_id) continue;
    LOGI("%s, sso: [%s]\n\n", id.c_str(), sso.c_str());
    f.sso.push_back({id, sso});
  }
}

// The ID attribute wins; without one, the element's own text is the id. Empty ids are skipped.
void handle_webacls(const xmlNode* sec, XmlFindings& f) {
  std::string id;
  for (const xmlNode* c = sec->children; c; c = c->next) {
    if (!is_element(c, "WebAcl")) continue;
    bool has = false;
    if (const xmlAttr* a = find_attr(c, "ID")) has = attr_value(a, id);
    else has = own_text(c->children, id);
    if (!has || id.empty()) continue;
    LOGI("web acl: [%s]\n", id.c_str());
    f.web_acls.push_back(id);
  }
}

// A later Instance section overwrites an earlier one. has_instance is set even when the leading
// text child is empty.
void handle_instance(const xmlNode* sec, XmlFindings& f) {
  std::string t;
  if (!first_child_text(sec, t)) return;
  if (t.size() > XML_INSTANCE_MAX) t.resize(XML_INSTANCE_MAX);
  LOGI("art instance: %s\n", t.c_str());
  f.has_instance = true;
  f.instance = t;
}

// 0 when the section does not start with text.
int vdiauth_value(const xmlNode* sec) {
  std::string t;
  return first_child_text(sec, t) ? decimal(t) : 0;
}

// The first keepalive element that has children decides. It gives -1 when its first child is not
// text, and -1 when no such element exists.
int keepalive_value(const xmlNode* sec) {
  for (const xmlNode* c = sec->children; c; c = c->next) {
    if (!is_element(c, "keepalive") || !c->children) continue;
    std::string t;
    return first_child_text(c, t) ? decimal(t) : -1;
  }
  return -1;
}

// Deleters for unique_ptr, so every early return frees the context and the document.
struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

}  // namespace

void xml_reader_init() {
  std::call_once(g_init_once, [] {
    LIBXML_TEST_VERSION
    xmlInitParser();
    // The loader is process-wide and also covers parses on threads started later.
    xmlSetExternalEntityLoader(no_external_entity);
    // Threads created from now on start with the log handlers too.
    xmlThrDefSetGenericErrorFunc(nullptr, generic_error);
    xmlThrDefSetStructuredErrorFunc(nullptr, structured_error);
  });
}

int xml_parse_resources(const char* text, std::size_t len, unsigned sections, int* result, XmlFindings* found) {
  if (!text) return ERR_INVALID_PARAM;
  xml_reader_init();
  install_thread_handlers();
  // Log excerpts show at most the first 1024 bytes of the document.
  const int shown = static_cast<int>(len < 1024 ? len : 1024);
  // Checked before the cast to int below; XML_DOC_MAX (4 MiB) fits in an int.
  if (len > XML_DOC_MAX) {
    LOGW("could not parse xml file\n[document of %zu bytes refused]\n", len);
    return 1;
  }
  XmlFindings local;
  // With found null, the findings go into local and are dropped on return.
  XmlFindings& f = found ? *found : local;

  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
  if (!ctxt) return 1;
  // No network, no DTD loading, no entity substitution, default limits
  // (never XML_PARSE_HUGE).
  std::unique_ptr<xmlDoc, DocFree> doc(
      xmlCtxtReadMemory(ctxt.get(), text, static_cast<int>(len), "dummy.xml", nullptr, XML_PARSE_NONET));
  if (!doc) {
    LOGW("could not parse xml file\n[%.*s]\n", shown, text);
    return 1;
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) {
    LOGW("could not get root elem of xml file\n[%.*s]\n", shown, text);
    return 1;
  }
  if (too_deep(root)) {
    LOGW("could not parse xml file\n[nested deeper than %d]\n", XML_DEPTH_MAX);
    return 1;
  }
  // Only the root's direct children are matched, in document order. Each repeat of a section runs
  // its handler again, and the last vdiauth or Settings section sets *result.
  for (const xmlNode* c = root->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    std::string_view n = name_of(c);
    if ((sections & XML_WEBAPPS) && n == "WebApps") handle_webapps(c, f);
    else if ((sections & XML_WEBACLS) && n == "WebAcls") handle_webacls(c, f);
    else if ((sections & XML_INSTANCE) && n == "Instance") handle_instance(c, f);
    else if ((sections & XML_VDIAUTH) && n == "vdiauth") {
      if (result) *result = vdiauth_value(c);
    } else if ((sections & XML_SETTINGS) && n == "Settings") {
      if (result) *result = keepalive_value(c);
    }
  }
  // 0 even when no selected section was present.
  return 0;
}

}  // namespace velmora
