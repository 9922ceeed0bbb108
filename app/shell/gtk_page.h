// The web view that shows the page: the page's files served from our own URI scheme with the
// content-security policy as a response header, the bridge object injected into the top frame of
// our page only, page events, and the refusal of every navigation away from the page.
//
// Main thread only, except `post_to_main`.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "page_assets.h"
#include "result.h"

namespace rvpn::shell {

inline constexpr const char* kPageScheme = "rvpn";
inline constexpr const char* kPageUrl = "rvpn://app/index.html";

// Answer of one page call; may be called from any thread, exactly once.
using PageReply = std::function<void(Result<nlohmann::json>)>;

struct PageHandlers {
  // A command from the page (main thread). False: no command of that name (the call is then
  // rejected with "command NAME not found").
  std::function<bool(const std::string& name, const nlohmann::json& args, PageReply reply)> invoke;
  // A window function from the page (main thread): "show", "hide", "minimize", "drag", or
  // "background" with the CSS colour text in `arg`.
  std::function<void(const std::string& op, const std::string& arg)> window;
};

// Runs `f` on the thread that iterates the default GLib context (the main thread): at once when
// called there during an iteration, otherwise from a later iteration, never on the calling thread.
void post_to_main(std::function<void()> f);

// Largest message accepted from the page, and its deepest JSON nesting.
inline constexpr std::size_t kMaxPageMessage = 1u << 20;
inline constexpr int kMaxPageDepth = 64;

// True when `text` nests arrays and objects no deeper than `max_depth` (strings skipped).
bool json_depth_within(std::string_view text, int max_depth);

class PageView {
 public:
  // `web_data_dir` keeps the page's local storage; empty keeps nothing on disk.
  PageView(const std::vector<PageAsset>& assets, std::string csp, std::string frame_origin,
           PageHandlers handlers, const std::filesystem::path& web_data_dir = {});
  ~PageView();
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  GtkWidget* widget() const { return GTK_WIDGET(view_); }
  WebKitWebView* view() const { return view_; }
  void load();
  // Sends event `name` with the JSON text `payload` to the page's listeners; the payload travels as
  // a call argument, never as script text.
  void emit(const std::string& name, const std::string& payload);

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  void handle_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* ctx);
  bool navigation_allowed(const std::string& uri) const;

  const std::vector<PageAsset>& assets_;
  std::string csp_;
  std::string frame_origin_;
  PageHandlers handlers_;
  std::string token_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace rvpn::shell
