// A package view that keeps what the main window would show: for the tools,
// which have no window, and for the tests.
#pragma once

#include <string>

#include "package/loader.h"

struct CapturedView final : PackageView {
  // What the main window shows before any package was chosen.
  std::string path = "", version = "Version", date = "Date:", thirdMarkCaption = "Version";
  bool updateEnabled = false;
  StatusMark marks[kSlotCount] = {StatusMark::Absent, StatusMark::Absent, StatusMark::Absent};

  void SetPathCaption(const char* text) override { path = text; }
  void SetVersionCaption(const char* text) override { version = text; }
  void SetDateCaption(const char* text) override { date = text; }
  void SetThirdMarkCaption(const char* text) override { thirdMarkCaption = text; }
  void EnableUpdate(bool enabled) override { updateEnabled = enabled; }
  void SetMark(int slot, StatusMark mark) override { marks[slot] = mark; }
};
