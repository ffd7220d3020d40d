// The viewer window's state as one record, owned by the window (created with
// it and gone with it), and the operations its files share: opening and
// stepping (viewer_open.cpp), layout, zoom and full screen
// (viewer_layout.cpp), painting (viewer_paint.cpp) and the commands and keys
// (viewer_commands.cpp). main.cpp holds the window procedure and start-up.
//
// The members keep the names the window's state has always had, so each
// can be followed by name through the design.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "app/folder.h"
#include "app/folder_listing.h"
#include "app/folder_watch.h"
#include "app/prefetch.h"
#include "app/view.h"
#include "decode/decode.h"
#include "platform/platform.h"
#include "ui/kit.h"

inline constexpr wchar_t kAppName[] = L"Norvane";
inline constexpr UINT_PTR kAnimTimer = 1;
// The worker posts kMsgDecoded with a Decoded record in lParam.
inline constexpr UINT kMsgDecoded = WM_APP + 1;

// The shell's natural order of file names.
int ShellCompare(const std::wstring& a, const std::wstring& b);

struct Viewer {
  HWND hwnd = nullptr;

  PicturePtr g_pic;
  // The path opened last (a file, or a folder without pictures), shown in
  // the title even when it failed to load.
  std::wstring g_currentFile;
  // Whether the commands that act on the file (Delete, Metadata) may act on
  // g_currentFile: never on a folder, nor on a path too long for the shell.
  bool g_haveFile = false;
  // Size and last-write time of the file when it was opened; Save as decodes
  // the file again only while they are unchanged.
  platform::FileStamp g_openedStamp;
  wchar_t g_errorText[256] = L"";
  int g_imgW = 0, g_imgH = 0;
  UINT g_dpi = 96;

  double g_zoom = 1.0;
  bool g_fit = true;
  bool g_fitCap = true;
  int g_panX = 0, g_panY = 0;
  int g_wheelAcc = 0;
  bool g_dragging = false;
  POINT g_dragFrom{};
  int g_dragPanX = 0, g_dragPanY = 0;

  // The frame as painted, and the picture scaled to the view size.
  kit::BackBuffer g_mem;
  bool g_frameDirty = true;
  kit::BackBuffer g_view;
  bool g_viewStale = true;
  RECT g_linkRect{};

  bool g_fullscreen = false;
  LONG g_savedStyle = 0;
  RECT g_savedRect{};
  HMENU g_menu = nullptr;
  bool g_placed = false;  // the window has been centred once

  // Decoding ahead. g_wholePending: the picture on display is a reduced
  // first look whose whole picture is still being decoded.
  std::unique_ptr<Prefetcher> g_prefetch;
  bool g_wholePending = false;

  // The pictures of the folder on display, kept between steps and brought
  // up to date from the folder watch instead of listing the folder again.
  FolderListing g_listing{ShellCompare, IsImageName};
  FolderWatch g_watch;

  // The file a delayed "PNG" on the clipboard is made from, when asked for:
  // the still picture copied last, while the file is as it was opened.
  std::wstring g_clipSource;
  platform::FileStamp g_clipStamp;
};

// --- opening (viewer_open.cpp) -------------------------------------------------

// Opens a file, or a folder's first picture. `listed`: the pictures of the
// file's folder when the caller has just listed them (a step).
void TryOpen(Viewer& v, const std::wstring& path,
             const std::vector<std::wstring>* listed = nullptr);
// Opens the picture `step` away in the folder (1, -1; 2 first, 3 last).
bool OpenSibling(Viewer& v, int step);
void OpenFileDialog(Viewer& v);
void DeleteCurrent(Viewer& v);
// Frees the picture on display and resets the view to fit.
void ReleasePicture(Viewer& v);
// A record from the worker.
void OnDecoded(Viewer& v, Decoded* raw);
// Waits, with the wait cursor, for the whole picture behind a reduced first
// look: for views and commands that need every pixel.
void EnsureWhole(Viewer& v);
void UpdateTitle(Viewer& v);

// --- layout, zoom and full screen (viewer_layout.cpp) ---------------------------

int FooterHeight(const Viewer& v);
ViewBox Geom(const Viewer& v, int cw, int ch);
ViewBox ClientGeom(const Viewer& v);
bool CanPanNow(const Viewer& v);
// The zoom a picture of w × h gets when it is opened (fitted, and capped
// outside full screen), from the window's layout now.
std::function<double(int, int)> OpenZoomFor(const Viewer& v);
// For the worker: the size a picture is shown at when it is opened, from a
// copy of the window's layout taken now.
ViewSizeFn ViewSizeFor(const Viewer& v);
void Layout(Viewer& v);
void SetZoom(Viewer& v, double zoom, bool fit, const POINT* screen);
void ZoomStep(Viewer& v, int direction, const POINT* screen);
void ToggleFullscreen(Viewer& v);

// --- painting (viewer_paint.cpp) -------------------------------------------------

// WM_PAINT: the frame is drawn again when dirty, then copied in one BitBlt.
void Paint(Viewer& v);

// --- commands (viewer_commands.cpp) ----------------------------------------------

void OnCommand(Viewer& v, int id);
void OnKey(Viewer& v, WPARAM key);
// WM_INITMENUPOPUP: the items that need a picture or a file.
void EnableItems(const Viewer& v, HMENU popup);
// The registered clipboard format with transparency, and its delayed
// rendering (WM_RENDERFORMAT, WM_RENDERALLFORMATS).
UINT PngFormat();
void RenderPng(Viewer& v);
void RenderAllFormats(Viewer& v);
