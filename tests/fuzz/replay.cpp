// Replays saved inputs through a fuzz target without libFuzzer: every file of
// the folders (or the files) named on the command line, in name order. A
// crash or a hang fails the test that runs this; ending is success.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::error_code e;
        if (std::filesystem::is_directory(argv[i], e)) {
            for (const auto& f : std::filesystem::directory_iterator(argv[i]))
                if (f.is_regular_file())
                    inputs.push_back(f.path());
        } else if (std::filesystem::is_regular_file(argv[i], e)) {
            inputs.emplace_back(argv[i]);
        } else {
            fprintf(stderr, "replay: %s: no such file or folder\n", argv[i]);
            return 1;
        }
    }
    std::sort(inputs.begin(), inputs.end());
    for (const auto& p : inputs) {
        std::ifstream f(p, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(f)),
                                  std::istreambuf_iterator<char>());
        if (!f.eof() && f.fail()) {
            fprintf(stderr, "replay: %s: unreadable\n", p.c_str());
            return 1;
        }
        // A copy of exactly the input's size, so that a read past its end is seen.
        std::vector<uint8_t> exact(data);
        LLVMFuzzerTestOneInput(exact.data(), exact.size());
    }
    printf("replay: %zu inputs\n", inputs.size());
    return 0;
}
