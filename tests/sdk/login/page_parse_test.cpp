// The login page script parser and the login decisions built on it.
#include <gtest/gtest.h>

#include <string>

#include "login/aaa_js.h"
#include "login/aaa_rules.h"
#include "text_util.h"

using namespace velmora;

namespace {

// Builds a `var _VO_aaa_method = [...];` line with n method objects named m0, m1, … (display M0,
// M1, …), each with authtype 1 and authaction 0. When steps is nonzero, each object also gets a
// multisteps array of that many steps, with authserver s0, s1, … and authtype j+1. For example,
// methods_js(1) gives `var _VO_aaa_method =
// [{"name":"m0","method_disp":"M0","authtype":1,"authaction":0}];` and a newline.
std::string methods_js(int n, int steps = 0) {
  std::string s = "var _VO_aaa_method = [";
  for (int i = 0; i < n; ++i) {
    // Commas go only between items, so the generated list never ends with a comma; the
    // trailing-comma case is written by hand in the table.
    if (i) s += ",";
    s += "{\"name\":\"m" + std::to_string(i) + "\",\"method_disp\":\"M" + std::to_string(i) +
         "\",\"authtype\":1,\"authaction\":0";
    if (steps) {
      s += ",\"multisteps\":[";
      for (int j = 0; j < steps; ++j) {
        if (j) s += ",";
        s += "{\"authserver\":\"s" + std::to_string(j) + "\",\"authtype\":" + std::to_string(j + 1) + "}";
      }
      s += "]";
    }
    s += "}";
  }
  return s + "];\n";
}

}  // namespace

// Each row parses one script into a freshly reset AaaInfo and checks the return code, method
// count, msg_id and errormsg. Going by the rows, 0 is success, 1 is broken syntax (missing '=',
// ';' or closing quote, unclosed list) and 3 is a name, value or item over its length limit.
TEST(PageVariables, TableOfScripts) {
  struct Case {
    const char* what;
    std::string text;
    int rc;
    int methods;
    // 0xFFFFFFFF is what msg_id still holds when no variable sets it, as the empty script shows
    // after aaa_info_reset.
    std::uint32_t msg_id;
    // Null means the row checks only the length of errormsg, not its text.
    const char* errormsg;
  };
  // With the prefix, 252 letters make a 256-character name, which the table expects to be rejected
  // with code 3.
  const std::string long_name = "var _VO_" + std::string(252, 'n') + " = 1;";
  const std::string long_value = "var _VO_x = \"" + std::string(4096, 'v') + "\";";
  // One character shorter than long_value (4095 letters), so this parses; its row passes a null
  // errormsg, so the loop expects the field filled to its capacity less the terminator.
  const std::string max_value = "var _VO_str_errormsg_login = \"" + std::string(4095, 'v') + "\";";
  // Notable rows: parsing stops at the first statement that is not `var`, so msg_id keeps 3. A
  // leading number in errormsg also sets msg_id (252). Names match without regard to case. Values
  // parsed before an error stay set. Only five of six methods are kept. An unclosed list or an
  // oversized item still leaves the one method already counted.
  const Case cases[] = {
      {"empty", "", 0, 0, 0xFFFFFFFFu, ""},
      {"plain", "var _VO_msg_id = 560;\nvar _VO_str_errormsg_login = \"bad user\";", 0, 0, 560, "bad user"},
      {"comment first", "// generated\r\nvar _VO_msg_id = 7;", 0, 0, 7, ""},
      {"comments between", "var _VO_msg_id=1;// a\n// b\nvar _VO_vl_flag=2;", 0, 0, 1, ""},
      {"http head skipped", "HTTP/1.1 200 OK\r\nX: var\r\n\r\nvar _VO_msg_id = 9;", 0, 0, 9, ""},
      {"non var ends parse", "var _VO_msg_id = 3; function f() {} var _VO_msg_id = 4;", 0, 0, 3, ""},
      {"escaped quotes", "var _VO_str_errormsg_login = \"say \\\"hi\\\"\";", 0, 0, 0xFFFFFFFFu, "say \\\"hi\\\""},
      {"errormsg number", "var _VO_str_errormsg_login = \"252 session\";", 0, 0, 252, "252 session"},
      {"name case", "var _vo_MSG_ID = 200;", 0, 0, 200, ""},
      {"missing equals", "var _VO_msg_id 5;", 1, 0, 0xFFFFFFFFu, ""},
      {"missing semicolon", "var _VO_msg_id = 5 var", 1, 0, 0xFFFFFFFFu, ""},
      {"unterminated quote", "var _VO_str_errormsg_login = \"abc", 1, 0, 0xFFFFFFFFu, ""},
      {"name too long", long_name, 3, 0, 0xFFFFFFFFu, ""},
      {"value too long", long_value, 3, 0, 0xFFFFFFFFu, ""},
      {"value at limit", max_value, 0, 0, 0xFFFFFFFFu, nullptr},
      {"earlier values stay", "var _VO_msg_id = 5; var _VO_x = \"", 1, 0, 5, ""},
      {"one method", methods_js(1), 0, 1, 0xFFFFFFFFu, ""},
      {"empty list", "var _VO_aaa_method = [];", 0, 0, 0xFFFFFFFFu, ""},
      {"trailing comma", "var _VO_aaa_method = [{\"name\":\"a\"},];", 0, 1, 0xFFFFFFFFu, ""},
      {"six methods kept five", methods_js(6), 0, 5, 0xFFFFFFFFu, ""},
      {"unclosed list", "var _VO_aaa_method = [{\"name\":\"a\"}", 1, 1, 0xFFFFFFFFu, ""},
      {"unclosed object", "var _VO_aaa_method = [{\"name\":\"a\"", 1, 1, 0xFFFFFFFFu, ""},
      {"item too long", "var _VO_aaa_method = [{\"name\":\"" + std::string(256, 'a') + "\"}];", 3, 1, 0xFFFFFFFFu,
       ""},
  };
  for (const auto& c : cases) {
    AaaInfo info;
    // Reset first, because every row's expected defaults (msg_id 0xFFFFFFFF, no methods) are what
    // the reset leaves.
    aaa_info_reset(info);
    EXPECT_EQ(parse_page_variables(c.text, info), c.rc) << c.what;
    EXPECT_EQ(info.method_count, c.methods) << c.what;
    EXPECT_EQ(info.msg_id, c.msg_id) << c.what;
    if (c.errormsg) EXPECT_EQ(field_view(info.errormsg), c.errormsg) << c.what;
    else EXPECT_EQ(field_view(info.errormsg).size(), sizeof info.errormsg - 1) << c.what;
  }
}

TEST(PageVariables, FieldsAndMethodObjects) {
  // Covers the value shapes the parser accepts: a bare TRUE and a quoted "true" both count as on,
  // numbers clamp to the range of their field, a non-number gives 0, and a bare word is taken as
  // text. The method objects also have spaces around the colons and span several lines.
  const std::string js =
      "var _VO_hardwareid_on = TRUE;\n"
      "var _VO_vl_hardwareid_type = 300;\n"  // clamped to the byte
      "var _VO_aaa_rank_on = \"true\";\n"
      "var _VO_vl_flag = 99999999999;\n"  // clamped to u32
      "var _VO_vl_senddevid = true;\n"    // not a number: 0
      "var _VO_favorite_name = fav;\n"
      "var _VO_aaa_method = [ { \"name\" : \"otp\", \"method_disp\":\"One (sms_single_step)\",\n"
      "  \"authtype\": 8, \"authaction\": 2, \"cert_id_type\":\"getid\", \"cert_id_value\":\"v\",\n"
      "  \"multisteps\": [ {\"authserver\":\"a\",\"server_disp\":\"A\",\"authtype\":1,\"action\":0},\n"
      "                  {\"authtype\":9}, {\"authtype\":4} ] } ,\n"
      "  {\"name\":\"second\",\"authtype\":-7} ];\n"
      "var _VO_msg_id = -1;\n";
  AaaInfo info;
  aaa_info_reset(info);
  ASSERT_EQ(parse_page_variables(js, info), 0);
  EXPECT_EQ(info.hardwareid_on, 1);
  // 300 does not fit the byte field, so it clamps to 255.
  EXPECT_EQ(info.hardwareid_type, 255);
  EXPECT_EQ(info.rank_on, 1);
  EXPECT_EQ(info.client_flag, 0xFFFFFFFFu);
  EXPECT_EQ(info.senddevid, 0);
  EXPECT_EQ(field_view(info.favorite_name), "fav");
  EXPECT_EQ(info.msg_id, 0u);  // negative clamps to the bottom of the field
  ASSERT_EQ(info.method_count, 2);
  const AaaMethod& m = info.methods[0];
  EXPECT_EQ(field_view(m.name), "otp");
  EXPECT_EQ(m.authtype, 8);
  EXPECT_EQ(m.authaction, 2);
  // The cert_id_type text "getid" is stored as the number 2.
  EXPECT_EQ(m.cert_id_type, 2);
  EXPECT_EQ(m.multisteps, 2);  // third step dropped
  EXPECT_EQ(field_view(m.steps[0].server_disp), "A");
  EXPECT_EQ(m.steps[1].authtype, 9);
  // A negative authtype is kept as given, unlike the negative msg_id, which clamps to 0.
  EXPECT_EQ(info.methods[1].authtype, -7);
}

// From the rows: an exact name match wins. A lone method is chosen even under an unknown name
// while rank is off. Several methods with no name give nothing. The first method whose name
// contains "Syferlock" is picked ahead of the later lowercase one. With rank on, only an exact
// match is chosen.
TEST(LoginRules, ChooseMethod) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool rank;
    const char* want_name;
    const char* chosen;  // null: none
  };
  const Case cases[] = {
      {"named", {"a", "b"}, false, "b", "b"},
      {"single", {"only"}, false, "", "only"},
      {"single unknown name", {"only"}, false, "zzz", "only"},
      {"several rank off", {"a", "b"}, false, "", nullptr},
      {"syferlock", {"a", "corp Syferlock", "syferlock"}, false, "", "corp Syferlock"},
      {"rank on no match", {"a"}, true, "x", nullptr},
      {"rank on match", {"a", "x"}, true, "x", "x"},
      {"none", {}, false, "", nullptr},
  };
  for (const auto& c : cases) {
    AaaInfo info;
    aaa_info_reset(info);
    info.rank_on = c.rank;
    // Fills the method names directly, counting as it goes, without going through the parser.
    for (const auto& n : c.names) copy_field(info.methods[info.method_count++].name, n);
    const AaaMethod* m = choose_method(c.want_name, info);
    if (!c.chosen) EXPECT_EQ(m, nullptr) << c.what;
    else {
      ASSERT_NE(m, nullptr) << c.what;
      EXPECT_EQ(field_view(m->name), c.chosen) << c.what;
    }
  }
}

// From the rows: a password typed only in the second field is copied into the first. Authtype 8
// with one typed step puts the placeholder first and moves the typed password to the second field.
// A step of authtype 9 replaces its field with the placeholder. Type 3 with action 0 fills both
// fields with placeholders and clears the user, while type 3 with action 1 counts as typed.
TEST(LoginRules, PasswordPlacement) {
  struct Case {
    const char* what;
    int type, action;
    std::vector<std::pair<int, int>> steps;
    const char* in[3];
    const char* out[3];  // "#" = placeholder
    bool user_cleared;
  };
  const Case cases[] = {
      {"plain", 1, 0, {}, {"p", "", ""}, {"p", "", ""}, false},
      {"second typed moves first", 1, 0, {}, {"", "q", ""}, {"q", "q", ""}, false},
      {"type 8 one typed step", 8, 0, {{1, 0}}, {"p", "", ""}, {"#", "p", ""}, false},
      {"two typed steps", 1, 0, {{1, 0}, {1, 0}}, {"a", "b", "c"}, {"a", "b", "c"}, false},
      {"typed then device", 1, 0, {{9, 0}}, {"a", "b", ""}, {"a", "#", ""}, false},
      {"device method type 3", 3, 0, {{3, 0}}, {"", "", ""}, {"#", "#", ""}, true},
      {"type 3 action 1 is typed", 3, 1, {}, {"x", "", ""}, {"x", "", ""}, false},
  };
  for (const auto& c : cases) {
    AaaMethod m{};
    m.authtype = c.type;
    m.authaction = c.action;
    m.multisteps = static_cast<int>(c.steps.size());
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      m.steps[i].authtype = c.steps[i].first;
      m.steps[i].action = c.steps[i].second;
    }
    // The user buffer starts as "u", so the check at the end can see whether assign_passwords
    // cleared it.
    char p[256], p2[256], p3[256], user[256] = "u";
    copy_field(p, c.in[0]);
    copy_field(p2, c.in[1]);
    copy_field(p3, c.in[2]);
    // Each buffer is passed together with its capacity.
    assign_passwords(m, {p, sizeof p, p2, sizeof p2, p3, sizeof p3, user, sizeof user});
    const char* got[3] = {p, p2, p3};
    for (int i = 0; i < 3; ++i) {
      // "#" in the table stands for DEVICE_PLACEHOLDER; any other text is compared as written.
      std::string want = std::string(c.out[i]) == "#" ? std::string(DEVICE_PLACEHOLDER) : c.out[i];
      EXPECT_EQ(std::string(got[i]), want) << c.what << " field " << i;
    }
    EXPECT_EQ(user[0] == '\0', c.user_cleared) << c.what;
  }
  // The form repeats the typed password where the placeholder stands.
  FormPasswords f = form_passwords(DEVICE_PLACEHOLDER, "typed", "");
  EXPECT_EQ(f.pwd, "typed");
  EXPECT_EQ(f.pwd1, "typed");
  EXPECT_EQ(f.pwd2, "");
}

// Page kind is decided by the path segment after /prx/000/http/localhost/, ignoring any query
// string; other paths give PAGE_NONE. The gateway message numbers map 560→118 and 652→63, and the
// unset 0xFFFFFFFF maps to 37. A VOsession value containing '+' counts as a session.
TEST(LoginRules, PageKindsAndMessages) {
  EXPECT_EQ(page_kind_of("/prx/000/http/localhost/welcome"), PAGE_WELCOME);
  EXPECT_EQ(page_kind_of("/prx/000/http/localhost/ldappasschange?x"), PAGE_LDAPPASSCHANGE);
  EXPECT_EQ(page_kind_of("/prx/000/http/localhost/login?err=1"), PAGE_LOGIN);
  EXPECT_EQ(page_kind_of("/elsewhere"), PAGE_NONE);
  EXPECT_EQ(map_gateway_message(560), 118);
  EXPECT_EQ(map_gateway_message(652), 63);
  EXPECT_EQ(map_gateway_message(0xFFFFFFFFu), 37);
  EXPECT_TRUE(cookie_has_session("VOsession=a+b"));
  EXPECT_FALSE(cookie_has_session("VOsession=ab"));
}

// The checks run in order on one AaaInfo, each changing a single field. With no methods, nothing
// is asked. One typed method asks only while the password is empty. An authtype of 8 asks nothing
// even without a user. With two methods, input is needed until a method name is given.
TEST(LoginRules, InputNeeded) {
  AaaInfo info;
  aaa_info_reset(info);
  EXPECT_FALSE(login_input_needed(info, "", "u", ""));  // no methods (Kestrel)
  info.method_count = 1;
  info.methods[0].authtype = 1;
  EXPECT_TRUE(login_input_needed(info, "", "u", ""));
  EXPECT_FALSE(login_input_needed(info, "", "u", "p"));
  info.methods[0].authtype = 8;  // device step: nothing typed
  EXPECT_FALSE(login_input_needed(info, "", "", ""));
  info.method_count = 2;
  EXPECT_TRUE(login_input_needed(info, "", "u", "p"));
  EXPECT_FALSE(login_input_needed(info, "m0", "u", "p"));
}
