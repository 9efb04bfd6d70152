/*
 * Checks how a server message is read from an HTTP response head. PickupErrorMessage looks after
 * the status line for a header whose whole name is msg, in any letter case, and returns whether it
 * found one. It decodes a Base64 value, keeps any other value as it is, and logs the result.
 * ServerMessageCode reads the number of a KTInfoTip message.
 */
#include "http/error_message.h"

#include <gtest/gtest.h>

#include "tests/support/log_capture.h"

namespace kttest {
namespace {

TEST(PickupErrorMessageTest, FindsAndDecodesTheMsgField) {
  struct Case {
    const char* name;
    std::string head;
    bool found;
    std::string message;
  };
  // Heads that only contain msg somewhere else must not count as having the message header: inside
  // another header's name, inside a value, or in a content type.
  for (const Case& c : {
           Case{"None", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n", false, ""},
           // "KTInfoTip::1002&&a&&b&&c"
           Case{"Base64", "HTTP/1.1 200 OK\r\nmsg: S1RJbmZvVGlwOjoxMDAyJiZhJiZiJiZj\r\n\r\n", true,
                "KTInfoTip::1002&&a&&b&&c"},
           // UTF-8 text "会话过期" (session expired)
           Case{"Utf8", "HTTP/1.1 200 OK\r\nmsg:   5Lya6K+d6L+H5pyf\r\nX: 1\r\n\r\n", true,
                "\xe4\xbc\x9a\xe8\xaf\x9d\xe8\xbf\x87\xe6\x9c\x9f"},
           Case{"NotBase64KeptAsIs", "HTTP/1.1 200 OK\r\nmsg: plain words!\r\n\r\n", true,
                "plain words!"},
           Case{"EmptyValue", "HTTP/1.1 200 OK\r\nmsg: \r\n\r\n", true, ""},
           Case{"NameInAnyLetterCase", "HTTP/1.1 200 OK\r\nMsg: plain\r\n\r\n", true, "plain"},
           // "msg" elsewhere in the head is no message.
           Case{"ServerNameWithMsg", "HTTP/1.1 200 OK\r\nServer: imsgd\r\n\r\n", false, ""},
           Case{"MsgpackContentType",
                "HTTP/1.1 200 OK\r\nContent-Type: application/msgpack\r\n\r\n", false, ""},
           Case{"LongerHeaderName", "HTTP/1.1 200 OK\r\nmsgid: 7\r\nX-msg: 8\r\n\r\n", false,
                ""},
           Case{"MsgInAValue", "HTTP/1.1 200 OK\r\nX-Note: msg: x\r\n\r\n", false, ""},
           Case{"StatusLineIsNoHeader", "msg: x\r\n\r\n", false, ""},
       }) {
    SCOPED_TRACE(c.name);
    std::string message = "unchanged";
    // A fresh capture for each case, so the logged line checked below comes only from this case's
    // call.
    LogCapture log;
    EXPECT_EQ(PickupErrorMessage(c.head, message), c.found);
    if (c.found) {
      EXPECT_EQ(message, c.message);
      EXPECT_TRUE(log.Contains("[ERROR]: Pickup error message ok: " + c.message + "."));
    }
  }
}

TEST(ServerMessageCodeTest, ReadsTheCodeOfATip) {
  struct Case {
    const char* message;
    int code;
  };
  // The cases expect the number when && follows it, -1 for a tip number with no && part, and 0 for
  // text that is not a tip, the empty string included.
  for (const Case& c :
       {Case{"KTInfoTip::1003&&link?a=b&&title&&text", 1003}, Case{"KTInfoTip::1007&&", 1007},
        Case{"KTInfoTip::1001", -1}, Case{"network is down", 0}, Case{"", 0}}) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(ServerMessageCode(c.message), c.code);
  }
}

}  // namespace
}  // namespace kttest
