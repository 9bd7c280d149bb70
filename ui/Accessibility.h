// What the three windows tell assistive technology (through QAccessible,
// hence AT-SPI on Linux) beyond Qt's own interfaces:
// - the main window reports the role Window, a viewer and a composer the
//   role Dialog (a plain QWidget would report Client, a "filler");
// - a TValueLabel reports the role StaticText, its accessible name (the
//   caption it stands beside) as Name and the value it shows, as received, as
//   Value, so that a screen reader reads both.
// Each caption label is the buddy of the control it names, which gives the
// two a Label / Labelled relation and the same name; no other two controls of
// a window share a name.
#pragma once

// Installs the factory for the interfaces above; later calls do nothing.
// Each window calls it before it creates its controls.
void InstallAccessibility();
