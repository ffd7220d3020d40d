// The viewer's command ids: the menu bar and its popups send them, the
// window acts on them (WM_COMMAND, low word), keys map to them, and the UI
// driver posts them. Ids outside kCmdFirst .. kCmdLast are ignored.
#pragma once

enum Command : unsigned {
  kCmdOpen = 1001,
  kCmdSaveAs = 1002,  // Save as with the format chosen in the dialog
  kCmdSavePng = 1003,
  kCmdSaveJpeg = 1004,
  kCmdSaveBmp = 1005,
  kCmdSaveTiff = 1006,
  kCmdSaveGif = 1007,
  kCmdMetadata = 1008,
  kCmdCopy = 1009,
  kCmdDelete = 1010,
  kCmdExit = 1011,
  kCmdZoomIn = 1012,
  kCmdZoomOut = 1013,
  kCmdActualSize = 1014,
  kCmdFit = 1015,
  kCmdFullScreen = 1016,
  kCmdAssociations = 1017,
  kCmdShortcuts = 1018,
  kCmdAbout = 1019,
  kCmdFirst = kCmdOpen,
  kCmdLast = kCmdAbout,
};

// The Save as format a command names: 0 for the dialog's own choice, 1 to 5
// for PNG, JPEG, BMP, TIFF and GIF.
inline int SaveAsFormat(unsigned id) { return static_cast<int>(id - kCmdSaveAs); }
