// The reader of the gateway's XML resource documents (the "art instance"
// answer and the user resources): parses a document held in memory and hands
// what the selected sections name to their receivers through XmlFindings.
//
// libxml2 is set up once per process (never cleaned up per document): no
// network access, no external entity or DTD loading, no entity substitution,
// its error output sent to the log. Documents are bounded in size and depth.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// Section flags: which children of the root element are looked at.
enum : unsigned {
  XML_WEBAPPS = 1,    // "WebApps": single sign-on entries of its "WebApp" children
  XML_WEBACLS = 2,    // "WebAcls": web access-control entries of its "WebAcl" children
  XML_INSTANCE = 4,   // "Instance": the instance name
  XML_VDIAUTH = 8,    // "vdiauth": an integer result
  XML_SETTINGS = 16,  // "Settings": the integer of its "keepalive" child
};

// Limits on a document.
inline constexpr std::size_t XML_DOC_MAX = 4 * 1024 * 1024;  // bytes
inline constexpr int XML_DEPTH_MAX = 64;                     // element nesting
inline constexpr std::size_t XML_TEXT_MAX = 4096;            // one handed-on text
inline constexpr std::size_t XML_INSTANCE_MAX = 255;         // the instance name

struct XmlSsoEntry {
  std::string id;
  std::string sso;
};

// What the handlers found, in document order.
struct XmlFindings {
  std::vector<XmlSsoEntry> sso;       // for single sign-on
  std::vector<std::string> web_acls;  // for the local HTTP proxy's access list
  bool has_instance = false;
  std::string instance;  // at most XML_INSTANCE_MAX characters
};

// Parses text and runs the handlers of the selected sections. Returns 0 when
// the document has a root element, 1 when it does not parse, has no root or
// breaks a limit, ERR_INVALID_PARAM for a null text. *result is written only
// by the "vdiauth" and "Settings" handlers (result may be null when neither
// is selected). found may be null (the findings are then dropped).
[[nodiscard]] int xml_parse_resources(const char* text, std::size_t len, unsigned sections, int* result,
                                      XmlFindings* found);
[[nodiscard]] inline int xml_parse_resources(std::string_view text, unsigned sections, int* result,
                                             XmlFindings* found) {
  return xml_parse_resources(text.data() ? text.data() : "", text.size(), sections, result, found);
}

// Sets libxml2 up (once per process; later calls do nothing). Called by the
// reader itself; exposed for programs that want it done at start.
void xml_reader_init();

}  // namespace velmora
