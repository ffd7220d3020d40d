// The help windows: the list of keys and mouse actions, and the About window
// with the version, the maker's page and the third-party notices.
#pragma once

#include <windows.h>

// The maker's page: the viewer's footer link and the About window open it.
inline constexpr wchar_t kMakerPage[] = L"https://www.ombrefield.com/norvane";

// Resource ids (RCDATA, UTF-8 text): the third-party notices and the list of
// keys (docs/keys.txt).
inline constexpr int kNoticesResource = 201;
inline constexpr int kKeysResource = 202;

enum class HelpPage { kShortcuts, kAbout };

// Opens the page's window over the owner and returns when it has closed; an
// open help window is only brought to the front.
void help_show(HWND owner, HelpPage page);
