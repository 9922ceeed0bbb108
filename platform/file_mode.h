// The access mode of the files the client creates.
#pragma once

#include <functional>

namespace rvpn {

// Makes what the process and the helpers it starts create from now on its user's only (umask
// 077): the web view's storage and cache, the proxy core's log and cache, GTK's own files. The
// session's umask is kept for `with_session_umask`. Call first thing in `main`, before any thread.
void make_created_files_private();

// Runs `start`, which starts a program for the user (the link handler, an installer), under the
// session's umask, so that what that program creates is what the user's other programs would make.
// Callers are serialised. The umask belongs to the whole process: a file another thread makes
// meanwhile without an explicit mode gets the session's umask too (the client's own files are
// created with explicit modes). Before `make_created_files_private` it just runs `start`.
void with_session_umask(const std::function<void()>& start);

}  // namespace rvpn
