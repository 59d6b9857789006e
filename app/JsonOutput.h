// JsonOutput - the lists as one JSON document on standard output, for scripts
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CLI_Display.h"
#include "DeviceInfo.h"
#include "UpdateServerRequest.h"

// The console display of a --json run: every message goes to standard error and no
// progress is drawn, so that standard output holds the document alone.
class JsonRunDisplay : public CLI_Display {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override;
};

// Writes the document and its closing newline to standard output; answers 0.
int PrintJson(const std::string& document);

// router_serial 0 for modules reached directly.
std::string DevicesJson(uint32_t link_type, uint32_t router_serial,
                        const std::vector<DeviceInfo>& devices);
// source: "server" or "store".
std::string BuildsJson(uint32_t serial, const char* source, const BuildList& list);
// serial 0: the stored devices; otherwise that device's settings and files. False,
// with the reason reported, when the store or the device cannot be read.
bool StoreJson(const std::string& store_path, uint32_t serial, UpdaterDisplayInterface& display,
               std::string& out);
