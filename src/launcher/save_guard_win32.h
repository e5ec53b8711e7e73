// Keeps Windows from sleeping, and from ending the session without a word, while drafts are being
// saved. Belongs to the launcher window and its thread (the shutdown block reason can only be set
// from the thread that created the window).
//
//   SaveGuard guard(window);
//   guard.update(launcher.saving_drafts());                  // whenever the count may have changed
//   return guard.may_end_session(saving, lparam) ? TRUE : FALSE;  // WM_QUERYENDSESSION
#pragma once

#include <windows.h>

#include <string_view>

namespace norta {

// What Windows shows beside the program while it holds the session open.
inline constexpr std::wstring_view SHUTDOWN_BLOCK_REASON = L"正在保存草稿…";

class SaveGuard {
 public:
  explicit SaveGuard(HWND window) : window_(window) {}
  ~SaveGuard();
  SaveGuard(const SaveGuard&) = delete;
  SaveGuard& operator=(const SaveGuard&) = delete;

  // Whether drafts are being saved now: the system stays awake while any is (the display may
  // still turn off), and the shutdown block reason goes once none is.
  void update(bool saving);

  // The session is asked to end (WM_QUERYENDSESSION's lParam in `flags`): while drafts are being
  // saved, holds it with SHUTDOWN_BLOCK_REASON and returns false, unless Windows forces the end
  // (ENDSESSION_CRITICAL), where holding it is useless.
  bool may_end_session(bool saving, LPARAM flags);

  bool blocking() const { return blocking_; }
  bool keeping_awake() const { return awake_; }

 private:
  HWND window_;
  bool awake_ = false;
  bool blocking_ = false;
};

}  // namespace norta
