/*
 * Tests the state-file layer. Each save_* function writes one record as pretty JSON into a data
 * directory, creating it with mode 0700 and files with 0600, through write_text_atomic: it writes
 * "<name>.tmp" and renames it over the target. Each load_* function reads through
 * read_file_bounded and a strict JSON reader, returns a default record on any problem, and never
 * rewrites the bad file. The fixture gives each test a fresh temporary root whose data directory
 * does not exist yet. Tests compare bytes with golden files and cover permissions, special files,
 * read-only directories and concurrent saves.
 */
#include "state_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

namespace rvpn {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  // A missing or unreadable file yields "", since the stream just fails.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // Writes by explicit size so embedded NUL bytes reach the file.
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string golden(std::string_view name) {
  return read_all(fs::path(RVPN_TEST_DATA_DIR) / "state" / name);
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // EXPECT rather than ASSERT, because a function returning a value cannot use ASSERT.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so it needs the writable buffer of a std::string.
    std::string tmpl = (fs::temp_directory_path() / "rvpn-state-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // dir_ is left uncreated so the tests also check that a save creates it.
    dir_ = root_ / "data";
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions come back first, so remove_all can enter a directory a test left
    // read-only; the error_code overloads keep cleanup from throwing.
    fs::permissions(dir_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  fs::path dir_;  // the data directory; not created yet
};

Server server_nl() {
  // The name holds a quote, a tab and non-ASCII text, so the golden servers file pins their
  // escaping.
  return {"nl-1",
          "\U0001F1F3\U0001F1F1 Нидерланды \"Fast\"\tone",
          "NL",
          "nl.example.net",
          443,
          "6f1c2a4e-0d3b-4c1a-9b7e-2f5d8a9c0e11",
          "xtls-rprx-vision",
          "reality",
          "www.example.com",
          "chrome",
          "Zk3v0pQ8s1aB2cD3eF4gH5iJ6kL7mN8oP9qR0sT1uV2",
          "0123abcd",
          "tcp",
          "",
          "",
          ""};
}

Server server_de() {
  // Control bytes 0x01 and 0x7F and a backslash in the name, plus an IPv6 host. The golden file
  // shows 0x01 escaped and 0x7F written raw.
  return {"de-2",
          "Back\\slash\x01\x7f",
          "DE",
          "2001:db8::1",
          8443,
          "00000000-0000-0000-0000-000000000000",
          "",
          "tls",
          "de.example.org",
          "",
          "",
          "",
          "xhttp",
          "/xh",
          "cdn.example.org",
          "auto"};
}

Settings custom_settings() {
  Settings s;
  s.mode = Mode::proxy;
  s.server = "nl-1";
  s.kill_switch = true;
  s.auto_reconnect = false;
  s.notifications = false;
  s.autostart = false;
  s.auto_connect = true;
  s.theme = "dark";
  s.filters = false;
  s.app_filter = {FilterMode::only, {"firefox.exe", "Telegram.exe"}};
  s.ru_direct = false;
  s.always_proxy = {"youtube.com"};
  s.always_direct = {"example.ru", "xn--80ak6aa92e.com"};
  s.hotkey = "Ctrl+Shift+V";
  return s;
}

SubInfo filled_sub() {
  // UINT64_MAX and a negative value pin the full integer ranges in the golden sub file.
  return {{1024, UINT64_MAX, 107374182400ull, 1893456000}, "Мой тариф", -5, "Достигнут лимит устройств"};
}

Traffic filled_traffic() {
  return {"2026-12-13", 123456789, 42, "2026-12", 9876543210ull, 0};
}

Account filled_account() {
  return {"tok-123", "https://sub.example.net/s/abc", "Иван", "link"};
}

// Every record is saved byte for byte as its golden file and loaded back equal.
TEST_F(StateFiles, GoldenFilesSaveAndLoad) {
  save_settings(dir_, Settings::default_value());
  EXPECT_EQ(read_all(dir_ / "settings.json"), golden("settings_default.json"));
  EXPECT_EQ(load_settings(dir_), Settings::default_value());

  save_settings(dir_, custom_settings());
  EXPECT_EQ(read_all(dir_ / "settings.json"), golden("settings_custom.json"));
  EXPECT_EQ(load_settings(dir_), custom_settings());

  save_servers(dir_, {});
  // An empty list is written as exactly "[]", without the line breaks of pretty printing.
  EXPECT_EQ(read_all(dir_ / "servers.json"), "[]");
  EXPECT_EQ(golden("servers_empty.json"), "[]");
  save_servers(dir_, {server_nl(), server_de()});
  EXPECT_EQ(read_all(dir_ / "servers.json"), golden("servers.json"));
  EXPECT_EQ(load_servers(dir_), (std::vector<Server>{server_nl(), server_de()}));

  save_sub_info(dir_, SubInfo{});
  EXPECT_EQ(read_all(dir_ / "sub.json"), golden("sub_empty.json"));
  EXPECT_EQ(load_sub_info(dir_), SubInfo{});
  save_sub_info(dir_, filled_sub());
  EXPECT_EQ(read_all(dir_ / "sub.json"), golden("sub.json"));
  EXPECT_EQ(load_sub_info(dir_), filled_sub());

  save_account(dir_, filled_account());
  EXPECT_EQ(read_all(dir_ / "account.json"), golden("account.json"));
  EXPECT_EQ(load_account(dir_), filled_account());

  save_traffic(dir_, "traffic.json", filled_traffic());
  EXPECT_EQ(read_all(dir_ / "traffic.json"), golden("traffic.json"));
  EXPECT_EQ(load_traffic(dir_), filled_traffic());

  write_routing_json(dir_, RoutingRules::default_value());
  EXPECT_EQ(read_all(dir_ / "routing.json"), golden("routing_default.json"));
  EXPECT_EQ(load_routing(dir_), RoutingRules::default_value());
  // A routing record whose lists and texts are all empty still round-trips.
  RoutingRules empty{1, {}, {}, {}, "", ""};
  write_routing_json(dir_, empty);
  EXPECT_EQ(read_all(dir_ / "routing.json"), golden("routing_empty_v1.json"));
  EXPECT_EQ(load_routing(dir_), empty);

  // A successful save leaves no temporary file behind, because it is renamed onto the target.
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
}

TEST_F(StateFiles, InvalidUtf8IsRepairedNotFatal) {
  Account a{"t\xFF", "", "\xC0\xAF", ""};
  save_account(dir_, a);
  // Every invalid byte becomes one replacement character: the overlong pair 0xC0 0xAF gives two.
  EXPECT_EQ(load_account(dir_), (Account{"t\xEF\xBF\xBD", "", "\xEF\xBF\xBD\xEF\xBF\xBD", ""}));
}

TEST_F(StateFiles, PrivateDirectoryAndFiles) {
  save_settings(dir_, Settings::default_value());
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(dir_ / "settings.json"), 0600u);
}

TEST_F(StateFiles, BadFilesFallBackAndStayUntouched) {
  struct Case {
    std::string bytes;
    const char* what;
  };
  // Each text must load as defaults while the file keeps its exact bytes. The "depth 128" text is
  // 127 brackets inside the object, one level over the limit, and the long tuple has one element
  // more than the fourteen fields set in custom_settings.
  const Case cases[] = {
      {"", "empty"},
      {" \n\t\r ", "white space only"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {R"({"mode":"proxy"}{"mode":"proxy"})", "two values"},
      {std::string("{\"mode\":\"proxy\"}\0", 17), "embedded NUL after the value"},
      {std::string("{\"theme\":\"a\0b\"}", 15), "embedded NUL in a string"},
      {"{\"theme\":\"\xFF\"}", "not UTF-8"},
      {R"({"mode":"proxy","mode":"tun"})", "duplicate field"},
      {R"({"kill_switch":null})", "null for a boolean"},
      {R"({"server":null})", "null for a text"},
      {R"({"always_proxy":null})", "null for a list"},
      {R"({"mode":"fast"})", "unknown enum text"},
      {R"({"mode":{"proxy":null,"tun":null}})", "enum object with two members"},
      {R"(["tun","auto",false,true,true,true,false,"auto",true,{},true,[],[],"x","extra"])",
       "tuple too long"},
      {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + "}", "depth 128 in an unknown key"},
      {R"({"mode":"proxy")", "cut short"},
  };
  fs::create_directories(dir_);
  for (const auto& c : cases) {
    write_all(dir_ / "settings.json", c.bytes);
    EXPECT_EQ(load_settings(dir_), Settings::default_value()) << c.what;
    EXPECT_EQ(read_all(dir_ / "settings.json"), c.bytes) << c.what;
  }
  // Accepted forms, for contrast: unknown keys repeated, depth 127, the tuple and enum object forms.
  const std::pair<std::string, Mode> good[] = {
      {R"({"x":1,"x":2,"mode":"proxy"})", Mode::proxy},
      {"{\"x\":" + std::string(126, '[') + std::string(126, ']') + ",\"mode\":\"proxy\"}", Mode::proxy},
      {R"(["proxy"])", Mode::proxy},
      {R"({"mode":{"proxy":null}})", Mode::proxy},
  };
  // Unknown keys may repeat though known ones may not. 126 brackets inside the object stays within
  // the depth limit, and a one-element array fills only the first field.
  for (const auto& [bytes, mode] : good) {
    write_all(dir_ / "settings.json", bytes);
    EXPECT_EQ(load_settings(dir_).mode, mode) << bytes;
  }
}

TEST_F(StateFiles, EveryLoaderHasItsFallback) {
  // Missing directory and files.
  EXPECT_EQ(load_settings(dir_), Settings::default_value());
  // A missing directory and missing files give the same defaults as bad files do.
  EXPECT_EQ(load_account(dir_), Account{});
  EXPECT_TRUE(load_servers(dir_).empty());
  EXPECT_EQ(load_sub_info(dir_), SubInfo{});
  EXPECT_EQ(load_routing(dir_), RoutingRules::default_value());
  EXPECT_EQ(load_traffic(dir_), Traffic{});

  fs::create_directories(dir_);
  // One server without http_host empties the whole list.
  std::string servers = golden("servers.json");
  // rfind finds the last server's http_host line, the one in de-2. Erasing it leaves one invalid
  // entry, and then the whole list loads empty.
  servers.erase(servers.rfind(",\n    \"http_host\""),
                std::string_view(",\n    \"http_host\": \"cdn.example.org\"").size());
  write_all(dir_ / "servers.json", servers);
  EXPECT_TRUE(load_servers(dir_).empty());
  // A negative expire is refused, and the whole record falls back.
  write_all(dir_ / "sub.json", R"({"info":{"upload":1,"download":2,"total":3,"expire":-1}})");
  EXPECT_EQ(load_sub_info(dir_), SubInfo{});
  // A rule set without its second field makes the whole routing file fall back.
  write_all(dir_ / "routing.json", R"({"direct_rule_sets":[{"tag":"a"}]})");
  EXPECT_EQ(load_routing(dir_), RoutingRules::default_value());
  // A fractional number for an integer field is refused.
  write_all(dir_ / "traffic.json", R"({"proxy":1.5})");
  EXPECT_EQ(load_traffic(dir_), Traffic{});
  write_all(dir_ / "account.json", R"({"token":null})");
  EXPECT_EQ(load_account(dir_), Account{});
  // A directory where the file should be, and a file over the size limit.
  fs::create_directories(dir_ / "settings.json");
  EXPECT_EQ(load_settings(dir_), Settings::default_value());
  // Two bytes over kMaxStateFileBytes. Reading with a bound equal to the size succeeds, so the
  // bound is inclusive.
  std::string huge = "[" + std::string(kMaxStateFileBytes, ' ') + "]";
  write_all(dir_ / "traffic.json", huge);
  EXPECT_EQ(load_traffic(dir_), Traffic{});
  EXPECT_FALSE(read_file_bounded(dir_ / "traffic.json", kMaxStateFileBytes).ok());
  EXPECT_TRUE(read_file_bounded(dir_ / "traffic.json", huge.size()).ok());
}

// A FIFO or other special file in place of a state file must not block the start: it falls back at
// once, while a symbolic link to a regular file is still followed.
TEST_F(StateFiles, SpecialFilesFallBackAndLinksAreFollowed) {
  fs::create_directories(dir_);
  // A FIFO with no writer would block an ordinary open; the loader must return at once with
  // defaults.
  ASSERT_EQ(::mkfifo((dir_ / "settings.json").c_str(), 0600), 0);
  EXPECT_EQ(load_settings(dir_), Settings::default_value());
  EXPECT_FALSE(read_file_bounded(dir_ / "settings.json", kMaxStateFileBytes).ok());

  write_all(root_ / "real-account.json", R"({"name":"Linked"})");
  fs::create_symlink(root_ / "real-account.json", dir_ / "account.json");
  EXPECT_EQ(load_account(dir_).name, "Linked");
  // A link to a character device is refused like any other non-regular file, while the link above
  // to a regular file is followed.
  fs::create_symlink("/dev/zero", dir_ / "traffic.json");
  EXPECT_EQ(load_traffic(dir_), Traffic{});
}

TEST_F(StateFiles, StaleTemporaryFileIsOverwritten) {
  fs::create_directories(dir_);
  write_all(dir_ / "settings.json.tmp", std::string(5000, 'x'));
  // The stale temporary file is large and world-accessible. The result must have only the new text
  // and mode 0600, so neither its contents nor its mode carry over.
  fs::permissions(dir_ / "settings.json.tmp", fs::perms::all);
  save_settings(dir_, custom_settings());
  EXPECT_EQ(read_all(dir_ / "settings.json"), golden("settings_custom.json"));
  EXPECT_EQ(mode_of(dir_ / "settings.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir_ / "settings.json.tmp"));
}

TEST_F(StateFiles, FailedSaveKeepsThePreviousFile) {
  save_settings(dir_, Settings::default_value());
  // The temporary path cannot be opened for writing (this holds even for root).
  fs::create_directories(dir_ / "settings.json.tmp");
  // save_settings reports nothing; the old file stays, and write_text_atomic shows the failure as
  // an error.
  save_settings(dir_, custom_settings());
  EXPECT_EQ(read_all(dir_ / "settings.json"), golden("settings_default.json"));
  EXPECT_FALSE(write_text_atomic(dir_, "settings.json", "{}").ok());
  fs::remove(dir_ / "settings.json.tmp");

  // routing.json creates no directory and reports nothing.
  write_routing_json(root_ / "missing", RoutingRules::default_value());
  // Unlike the save_* functions, write_routing_json creates no missing directory.
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

// Whatever stands at the temporary name, a save neither waits nor writes through it, and a failed
// save leaves no temporary file behind.
TEST_F(StateFiles, ASaveNeverWaitsOnOrWritesThroughWhatHoldsItsTemporaryName) {
  save_settings(dir_, Settings::default_value());
  const fs::path tmp = dir_ / "settings.json.tmp";
  const fs::path elsewhere = root_ / "elsewhere.txt";
  write_all(elsewhere, "untouched");
  struct Case {
    const char* name;
    std::function<void()> place;
  };
  const Case cases[] = {
      {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }},
      {"a link to another file", [&] { fs::create_symlink(elsewhere, tmp); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.place();
    EXPECT_FALSE(write_text_atomic(dir_, "settings.json", "{}").ok());
    EXPECT_EQ(read_all(dir_ / "settings.json"), golden("settings_default.json"));
    EXPECT_EQ(read_all(elsewhere), "untouched");
    // symlink_status checks the name itself, so a leftover link or FIFO counts as still present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << "the failed save cleared its temporary name";
    save_settings(dir_, custom_settings());
    EXPECT_EQ(read_all(dir_ / "settings.json"), golden("settings_custom.json")) << "the next save works";
    // Restores the default file, which the next case compares against after its failed save.
    save_settings(dir_, Settings::default_value());
  }
  // A rename that fails (a directory holds the target's name) leaves no temporary file either.
  fs::create_directories(dir_ / "blocked.json" / "inside");
  EXPECT_FALSE(write_text_atomic(dir_, "blocked.json", "{}").ok());
  EXPECT_FALSE(fs::exists(dir_ / "blocked.json.tmp"));
}

TEST_F(StateFiles, ReadOnlyDirectoryKeepsOldFiles) {
  // Root can write into a directory without write permission, so the test could not fail there.
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  save_traffic(dir_, "traffic.json", filled_traffic());
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
  // Both saves fail silently: traffic keeps its old bytes and servers.json never appears.
  save_traffic(dir_, "traffic.json", Traffic{});
  save_servers(dir_, {server_nl()});
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(read_all(dir_ / "traffic.json"), golden("traffic.json"));
  EXPECT_FALSE(fs::exists(dir_ / "servers.json"));
}

// Saves of one file from several threads: readers see only complete files, and the last file is one of
// the saved records.
TEST_F(StateFiles, ConcurrentSavesNeverMix) {
  std::vector<Settings> variants;
  for (int i = 0; i < 6; ++i) {
    Settings s = Settings::default_value();
    // Hotkey lengths differ by 700 bytes and always_direct by 20 entries per variant, so a file
    // holding parts of two saves would match no variant.
    s.hotkey = std::string(1 + 700 * i, static_cast<char>('a' + i));  // different lengths
    s.always_direct.assign(i * 20, "site" + std::to_string(i) + ".ru");
    variants.push_back(s);
  }
  save_settings(dir_, variants[0]);
  std::atomic<bool> stop{false};
  std::atomic<int> bad_reads{0};
  std::thread reader([&] {
    while (!stop) {
      Settings seen = load_settings(dir_);
      // Any loaded record equal to none of the six variants counts as a bad read.
      if (std::find(variants.begin(), variants.end(), seen) == variants.end()) ++bad_reads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t)
    writers.emplace_back([&, t] {
      for (int k = 0; k < 25; ++k) save_settings(dir_, variants[(t + k) % variants.size()]);
    });
  for (auto& w : writers) w.join();
  stop = true;
  reader.join();
  EXPECT_EQ(bad_reads.load(), 0);
  Settings last = load_settings(dir_);
  EXPECT_NE(std::find(variants.begin(), variants.end(), last), variants.end());
  // The final bytes must equal the saver's own formatting of that record, so no tail of a longer
  // earlier save remains.
  EXPECT_EQ(read_all(dir_ / "settings.json"), pretty_text(to_ordered_json(last)));
}

TEST(StateText, EscapesOnlyWhatJsonRequires) {
  Account a{"q\"b\\\b\t\n\f\r\x01\x1f\x7f Ж", "", "", ""};
  EXPECT_EQ(pretty_text(to_ordered_json(a)),
            "{\n  \"token\": \"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f Ж\",\n  \"sub_url\": \"\",\n"
            "  \"name\": \"\",\n  \"via\": \"\"\n}");
}

}  // namespace
}  // namespace rvpn
