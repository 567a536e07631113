// viradaz: plays one KTZ module through the sound card.
#include <cstdio>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("ViraDAZ 'file'", stdout);
        return -1;
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f) {
        std::printf("Can't open %s\n", argv[1]);
        return -1;
    }
    std::fclose(f);
    std::fputs("viradaz: playback is not built yet\n", stderr);
    return -1;
}
