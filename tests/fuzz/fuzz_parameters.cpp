// fuzz_parameters - the option parser over arbitrary command lines: arguments are the
// input's zero-separated pieces, so options, values and their prefixes mix freely
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Parameters.h"

namespace {

// Problems are reported through the display; the parser is what is under test.
class Quiet : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { check(text); }
    void error_message(const char* text) override { check(text); }

  private:
    static void check(const char* text) {
        if (!text) abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args = {"Updater"};
    std::string piece;
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) {
            args.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(char(data[i]));
        }
    }
    if (!piece.empty()) args.push_back(piece);
    std::vector<const char*> argv;
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    Parameters params;
    Quiet display;
    _get_params(int(args.size()), argv.data(), params, display);
    return 0;
}
