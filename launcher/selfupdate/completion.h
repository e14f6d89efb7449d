// Both ends of a self-update exchange after the helper's work:
// - the new launcher confirms its start (the "ready" marker, written only once its window
//   is visible and not minimised), brings its window forward and removes the self-update
//   folder once the helper has ended;
// - a failed helper records its error in "failure" and restarts the old launcher;
// - every normal start looks at a left-over plan: it completes the exchange when this
//   process is the planned release and otherwise reports a recorded failure.
//
// Main thread, except reportSelfFailure (the helper's only thread) and the completion
// worker, which only reads and removes files and posts a message. None of them reports
// an error: a missing or foreign plan, another nonce or other bytes simply end them.
#pragma once

#include <string>

#include "errors/error.h"
#include "launcher/selfupdate/environment.h"

namespace lum {

// When the plan and this process's own bytes prove that it is the planned release with
// this nonce: remembers the confirmation still to be written, posts
// WindowMessage::FinishActivation and starts the completion worker, which waits for the
// confirmation and for the helper's end and then removes the self-update folder (and
// "Update.tmp" when nothing else is pending there).
void completeSelfUpdate(const SelfUpdateEnvironment& env, const std::string& nonce);

// For FinishActivation and its retries: brings the window forward and, once the window
// is visible and not minimised, writes the pending confirmation. True when the window
// ended up in front, not minimised, and nothing is left to write; false asks for a
// later attempt.
bool finishLauncherUpdateActivation(const SelfUpdateEnvironment& env);

// Restores and raises `window`; true when it then has the focus and is not minimised.
// False without a window.
bool activateLauncherAfterUpdate(platform::Window* window);

// Once at every normal start, after the window exists: completes a planned exchange
// whose new release this process is, removes a backup of this very launcher, and
// returns the text of a recorded failure (at most 4,096 bytes; empty otherwise).
std::string recoverSelfState(const SelfUpdateEnvironment& env);

// In a failed helper: writes the error's text to "failure" and starts the old "LUM.exe"
// with "--lum-self-failed" and the nonce, both only when the helper runs from
// "Update.tmp/lum-self" and the plan carries this nonce.
void reportSelfFailure(const SelfUpdateEnvironment& env, const std::string& nonce,
                       const Error& error);

}  // namespace lum
