/*
 * Hosts the page in a WebKit view and connects it to the command handlers. PageView serves
 * embedded brotli-compressed assets under the rvpn scheme and injects bridge_script into the top
 * frame. It accepts script messages that carry the per-instance token, sending "win" messages to
 * handlers_.window and "invoke" messages to handlers_.invoke. Their answers travel back through
 * PendingReply on the main thread via post_to_main, and emit pushes named events to the page's
 * listeners. Navigation is limited to the page, about:blank and the mini-app origin; a committed
 * main-frame load anywhere else is sent back to kPageUrl.
 */
#include "gtk_page.h"

#include <libsoup/soup.h>

#include <memory>
#include <system_error>
#include <utility>

#include "random.h"

namespace rvpn::shell {

namespace {

using nlohmann::json;

// Defines window.bridge in the top frame of our page. Every message carries a secret drawn at
// start, which only this closure knows: frames of other origins can reach the message channel but
// never a command.
std::string bridge_script(const std::string& token) {
  // The script returns at once in any subframe or on any page not served by the rvpn scheme, so
  // the bridge and the token exist only in our top-level page.
  return R"JS((() => {
  if (window.top !== window || location.protocol !== 'rvpn:') return;
  const token = ')JS" +
         token + R"JS(';
  const channel = window.webkit.messageHandlers.rvpn;
  const toText = JSON.stringify.bind(JSON);
  const fromText = JSON.parse.bind(JSON);
  const call = (m) => {
    m.t = token;
    return channel.postMessage(toText(m)).then((r) => {
      const o = fromText(r);
      if (Object.prototype.hasOwnProperty.call(o, 'error')) throw o.error;
      return o.ok;
    });
  };
  const listeners = new Map();
  const win = Object.freeze({
    show: () => call({k: 'win', n: 'show'}),
    hide: () => call({k: 'win', n: 'hide'}),
    minimize: () => call({k: 'win', n: 'minimize'}),
    setBackgroundColor: (c) => call({k: 'win', n: 'background', a: String(c)}),
    startDragging: () => call({k: 'win', n: 'drag'}),
  });
  const bridge = Object.freeze({
    invoke: (name, args) => call({k: 'invoke', n: String(name), a: args === undefined ? {} : args}),
    listen: (name, fn) => {
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, new Set());
      const entry = (p) => fn(p);
      listeners.get(key).add(entry);
      return () => { listeners.get(key).delete(entry); };
    },
    window: win,
  });
  Object.defineProperty(window, 'bridge', {value: bridge, enumerable: false});
  Object.defineProperty(window, '__rvpnEmit', {
    value: (name, payload) => {
      const set = listeners.get(name);
      if (!set) return;
      // Each listener gets its own copy, so one that changes its payload changes no other's.
      for (const fn of Array.from(set)) {
        try { fn(fromText(payload)); } catch (e) { setTimeout(() => { throw e; }); }
      }
    },
    enumerable: false,
  });
  document.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (!e.target.closest('[data-drag-region]')) return;
    if (e.target.closest('button, a, input, select, textarea')) return;
    win.startDragging().catch(() => {});
  }, true);
})();)JS";
}

// The page's call() checks for the "error" key first. A success with value 5 becomes {"ok":5} and
// a failure becomes {"error":"..."}; invalid UTF-8 in strings is replaced rather than making dump
// throw.
std::string reply_text(const Result<json>& r) {
  json o = json::object();
  if (r) {
    o["ok"] = r.value();
  } else {
    o["error"] = r.error();
  }
  return o.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Holds a pending reply and its script context until the answer is sent on the main thread.
// The last owner may be a runtime thread (the answer callback); the reply and the context are still
// let go of on the main thread only, since freeing a script context off it races with the engine's
// own use of its process-wide tables.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* ctx;
  // Takes its own references to both objects, so they outlive the signal handler that delivered
  // the message.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), ctx(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    // The pointers are copied into the posted function because this object is already gone when it
    // runs; on the main thread post_to_main runs it at once.
    post_to_main([reply = reply, ctx = ctx] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  }
  // Must run on the main thread. handle_message calls it directly there, and an answer from a
  // runtime thread reaches it through post_to_main.
  void send(const std::string& text) {
    JSCValue* v = jsc_value_new_string(ctx, text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  }
};

}  // namespace

void post_to_main(std::function<void()> f) {
  GMainContext* main = g_main_context_default();
  // On the main thread the function runs inline; a command answered synchronously is therefore
  // sent before handle_message returns.
  if (g_main_context_is_owner(main)) {
    f();
    return;
  }
  // Always through a source, never g_main_context_invoke: that runs the function on the calling
  // thread whenever no thread holds the main context at the moment (between two iterations of the
  // main thread's loop, or before and after it).
  auto* boxed = new std::function<void()>(std::move(f));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, main);
  g_source_unref(source);
}

// A cheap pre-scan before json::parse: it counts bracket depth outside strings, honouring
// backslash escapes, and fails as soon as the depth exceeds max_depth. With max_depth 2, "[[1]]"
// passes and "[[[1]]]" fails at the third '['. Unbalanced text is left for the parser to reject.
bool json_depth_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

PageView::PageView(const std::vector<PageAsset>& assets, std::string csp, std::string frame_origin,
                   PageHandlers handlers, const std::filesystem::path& web_data_dir)
    : assets_(assets),
      csp_(std::move(csp)),
      frame_origin_(std::move(frame_origin)),
      handlers_(std::move(handlers)),
      token_(random_hex(32)) {
  // An empty data folder gives an ephemeral context, which keeps its storage in memory only.
  if (web_data_dir.empty()) {
    context_ = webkit_web_context_new_ephemeral();
  } else {
    // WebKit makes missing folders itself; they are made here first, owner-only, and folders left
    // looser by an earlier version are narrowed. A failure leaves the folders to WebKit.
    for (const auto& folder : {web_data_dir, web_data_dir / "cache"}) {
      std::error_code ec;
      std::filesystem::create_directories(folder, ec);
      std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, ec);
    }
    const std::string dir = web_data_dir.string();
    const std::string cache = (web_data_dir / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
  }
  webkit_web_context_register_uri_scheme(context_, kPageScheme, &PageView::on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);

  content_ = webkit_user_content_manager_new();
  const std::string script = bridge_script(token_);
  const char* allow[] = {"rvpn://app/*", nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  // The signal detail matches the handler name registered below, so only messages posted to
  // messageHandlers.rvpn reach on_message.
  g_signal_connect(content_, "script-message-with-reply-received::rvpn", G_CALLBACK(&PageView::on_message),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "rvpn", nullptr);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
  // Sinks the floating reference so the view is owned here and released in the destructor, whether
  // or not a window packs it.
  g_object_ref_sink(view_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // No context menu.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  // No new windows: links leave only through the open_url command.
  g_signal_connect(
      view_, "create",
      G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
      nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&PageView::on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&PageView::on_load_changed), this);
}

PageView::~PageView() {
  // Both handler sets receive this as user data, so they are disconnected before the references
  // are dropped, in case other holders keep the objects alive.
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_unref(view_);
  g_object_unref(content_);
  g_object_unref(context_);
}

void PageView::load() {
  webkit_web_view_load_uri(view_, kPageUrl);
}

void PageView::emit(const std::string& name, const std::string& payload) {
  GVariantDict args;
  g_variant_dict_init(&args, nullptr);
  g_variant_dict_insert(&args, "n", "s", name.c_str());
  g_variant_dict_insert(&args, "p", "s", payload.c_str());
  // The name and payload are passed as arguments rather than spliced into the source, so no
  // escaping is needed. The payload arrives as JSON text, which __rvpnEmit parses once per
  // listener, and no completion callback is set.
  webkit_web_view_call_async_javascript_function(view_, "if (window.__rvpnEmit) window.__rvpnEmit(n, p);", -1,
                                                 g_variant_dict_end(&args), nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

void PageView::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* page = static_cast<PageView*>(self);
  std::string path =
      webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const bool ours = uri && g_str_has_prefix(uri, "rvpn://app/");
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  const PageAsset* asset = ours ? find_asset(page->assets_, path) : nullptr;
  std::optional<std::string> body;
  // Decoding is capped at kMaxAssetBytes; a failed or oversized decode leaves no body and ends in
  // the not-found error.
  if (asset) body = brotli_decode(asset->brotli, kMaxAssetBytes);
  if (!body) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  // The text moves to the heap and is owned by the GBytes, whose free function deletes it once the
  // stream and response let go of the bytes.
  auto* held = new std::string(std::move(*body));
  GBytes* data = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(held->size()));
  // The bare type goes to the response; the full type with its charset to the header.
  const std::string mime(asset->mime);
  // "text/html; charset=utf-8" sets "text/html" as the response's type, while the header carries
  // the whole string.
  webkit_uri_scheme_response_set_content_type(response, mime.substr(0, mime.find(';')).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", page->csp_.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean PageView::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer self) {
  auto* page = static_cast<PageView*>(self);
  // Only our own page in the main frame may call: its address is checked here, the secret in
  // handle_message.
  const char* uri = webkit_web_view_get_uri(page->view_);
  // This checks the view's current address, not the sender's frame. The token checked in
  // handle_message is what turns away other frames.
  if (!uri || !g_str_has_prefix(uri, "rvpn://app/") || !jsc_value_is_string(value)) {
    webkit_script_message_reply_return_error_message(reply, "refused");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string message = text ? text : "";
  g_free(text);
  // The value's context is kept by PendingReply so the answer string can be created in it later.
  page->handle_message(message, reply, jsc_value_get_context(value));
  return TRUE;
}

void PageView::handle_message(const std::string& text, WebKitScriptMessageReply* reply, JSCContext* ctx) {
  // Created first, so every path, including early refusals, answers through the same object and
  // lets go of the references on the main thread.
  auto pending = std::make_shared<PendingReply>(reply, ctx);
  if (text.size() > kMaxPageMessage) {
    pending->send(reply_text(Error{"message too large"}));
    return;
  }
  if (!json_depth_within(text, kMaxPageDepth)) {
    pending->send(reply_text(Error{"message nested too deeply"}));
    return;
  }
  // Parses without exceptions. Malformed text gives a discarded value, which is not an object and
  // is refused below.
  json msg = json::parse(text, nullptr, false);
  // The token must match as a JSON string; a missing t, a number or a wrong string all get the
  // same "refused" answer.
  if (!msg.is_object() || !msg.contains("t") || msg["t"] != token_ || !msg.contains("k") ||
      !msg["k"].is_string() || !msg.contains("n") || !msg["n"].is_string()) {
    pending->send(reply_text(Error{"refused"}));
    return;
  }
  const std::string kind = msg["k"];
  const std::string name = msg["n"];
  if (kind == "win") {
    // A missing or non-string argument becomes "". setBackgroundColor passes String(c), so its
    // colour always arrives as text.
    const std::string arg = msg.contains("a") && msg["a"].is_string() ? msg["a"].get<std::string>() : "";
    if (handlers_.window) handlers_.window(name, arg);
    // Window actions answer null at once, whatever the handler does with them.
    pending->send(reply_text(json(nullptr)));
    return;
  }
  if (kind != "invoke") {
    pending->send(reply_text(Error{"refused"}));
    return;
  }
  // The answer may come from a runtime thread; the reply object is used on the main thread only.
  PageReply answer = [pending](Result<json> r) {
    std::string out = reply_text(r);
    post_to_main([pending, out = std::move(out)] { pending->send(out); });
  };
  // When a is absent the command gets {}. A present non-object value is passed on as it is, and
  // the dispatcher then treats each declared key as missing.
  const json args = msg.contains("a") ? msg["a"] : json::object();
  // A false return means no command has that name and the answer callback will not be called, so
  // the not-found error is sent here. Otherwise the answer arrives later through answer.
  if (!handlers_.invoke || !handlers_.invoke(name, args, answer)) {
    pending->send(reply_text(Error{"command " + name + " not found"}));
  }
}

bool PageView::navigation_allowed(const std::string& uri) const {
  // rfind from position 0 matches only at the start, making this a prefix test.
  if (uri.rfind("rvpn://app/", 0) == 0) return true;
  if (uri == "about:blank") return true;
  // The mini-app frames; a main-frame visit there is sent back by on_load_changed.
  return !frame_origin_.empty() && (uri == frame_origin_ || uri.rfind(frame_origin_ + "/", 0) == 0);
}

gboolean PageView::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer self) {
  auto* page = static_cast<PageView*>(self);
  // New-window requests are always ignored, backing up the create handler that returns no view.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    if (!uri || !page->navigation_allowed(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // FALSE lets WebKit apply its default decision to allowed navigations and to every other
  // decision type, such as responses.
  return FALSE;
}

void PageView::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  // A main-frame visit to the mini-app origin passes navigation_allowed, so a committed load there
  // is replaced here by the page again.
  if (!uri || !g_str_has_prefix(uri, "rvpn://app/")) webkit_web_view_load_uri(view, kPageUrl);
}

}  // namespace rvpn::shell
