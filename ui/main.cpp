/*
 * Runs the application object on the stack and returns its result.
 */
#include <windows.h>

#include "ui/updater_app.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  CUpdaterApp app;
  return app.Run(instance);
}
