// What the three windows tell assistive technology (through QAccessible,
// hence AT-SPI on Linux) beyond Qt's own interfaces:
// - the main window reports the role Window, a viewer and a composer the
//   role Dialog (a plain QWidget would report Client, a "filler");
// - a TValueLabel reports the role StaticText; its Name is its accessible
//   name (the caption it stands beside) followed by a blank and the value as
//   received (the caption alone while the value is empty), which is what a
//   screen reader speaks for a label; Value and Description are the value.
// - a TBevel (the divider of a viewer or composer) reports Separator.
// Each caption label is the buddy of the control it names, which gives the
// two a Label / Labelled relation; a caption and the edit box it names share
// their name, and no other two controls of a window do.
#pragma once

// Installs the factory for the interfaces above; later calls do nothing.
// Each window calls it before it creates its controls.
void InstallAccessibility();
