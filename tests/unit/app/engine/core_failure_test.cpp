/*
 * Tests core_start_error_text, which builds a message from a core start failure and the core's
 * log: one of three advice texts, a newline, then the failure text, with a chosen log line
 * appended after a colon when there is one. The second test checks that invalid UTF-8 bytes are
 * replaced, so that the result can be serialised as JSON.
 */
#include "engine/core_failure.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace rvpn {
namespace {

TEST(CoreStartErrorText, AdviceAndDetailFromFailureAndLog) {
  const std::string A(kAdvicePortInUse), B(kAdviceTun), C(kAdviceGeneric);
  struct Case {
    const char* name;
    std::string failure;
    std::string log;
    std::string expected;
  };
  // Port-in-use wording in the failure or the log gives advice A; wintun in any case, or tun with
  // configure or access denied, gives B; tun alone gives C. The appended log line is the first
  // with upper-case ERROR or FATAL, trimmed of CR and Unicode white space; lower-case words pick
  // none.
  const Case cases[] = {
      {"empty log", "ядро остановилось при запуске", "", C + "\nядро остановилось при запуске"},
      {"lower-case words pick nothing", "f", "fatal: x\nerror: y\n", C + "\nf"},
      {"ERROR before FATAL wins", "f", "INFO ok\r\nERROR first  \r\nFATAL second\n", C + "\nf: ERROR first"},
      {"port in use from the log", "f",
       "FATAL[0000] listen tcp 127.0.0.1:12080: bind: address already in use",
       A + "\nf: FATAL[0000] listen tcp 127.0.0.1:12080: bind: address already in use"},
      {"windows wording of a port in use", "Only one usage of each socket address is normally permitted", "",
       A + "\nOnly one usage of each socket address is normally permitted"},
      {"wintun in any case", "WinTun failed", "", B + "\nWinTun failed"},
      {"tun with configure", "f",
       "FATAL start inbound/tun[tun-in]: configure tun interface: operation not permitted",
       B + "\nf: FATAL start inbound/tun[tun-in]: configure tun interface: operation not permitted"},
      {"tun inside a word with access denied", "opening the Tunnel", "ERROR Access Is Denied",
       B + "\nopening the Tunnel: ERROR Access Is Denied"},
      {"tun alone is generic", "tun", "", C + "\ntun"},
      {"unicode white space trimmed, last line without newline", "f", "x\n\u00a0\u2003FATAL boom\u3000",
       C + "\nf: FATAL boom"},
  };
  for (const auto& c : cases) EXPECT_EQ(core_start_error_text(c.failure, c.log), c.expected) << c.name;
}

TEST(CoreStartErrorText, BytesThatAreNotUtf8ComeOutRepaired) {
  // A program path on Linux is bytes; the text goes into the state broadcast, which must print it.
  const std::string text =
      core_start_error_text("Не запустилось ядро (/opt/\xff/sing-box): x", "ERROR \xfe bad");
  // Each invalid byte becomes one replacement character U+FFFD, so dump does not throw.
  EXPECT_EQ(text, std::string(kAdviceGeneric) +
                      "\nНе запустилось ядро (/opt/\uFFFD/sing-box): x: ERROR \uFFFD bad");
  EXPECT_NO_THROW((void)nlohmann::json(text).dump());
}

}  // namespace
}  // namespace rvpn
