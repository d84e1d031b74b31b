// Runs lumo_query on CD images: a CUE sheet with a sparse BIN file stands
// in for the drive, read through libcdio's image driver.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"

namespace {

using test_support::ProcessResult;
using test_support::ScratchDir;

const std::vector<int> kOnceOffsets = {150,    28690,  51102,  75910,  102682, 121522,
                                       149040, 175772, 204387, 231145, 268065};
constexpr int kOnceLeadout = 286650;
constexpr int kSectorBytes = 2352;

struct ImageTrack {
    int offset;
    const char* mode;
};

std::vector<ImageTrack> audio_tracks(const std::vector<int>& offsets) {
    std::vector<ImageTrack> tracks;
    for (int offset : offsets) tracks.push_back({offset, "AUDIO"});
    return tracks;
}

// Writes <name>.cue and a sparse <name>.bin whose size puts the lead-out at
// the given frame; libcdio derives the lead-out from the size of the BIN.
std::string write_image(const ScratchDir& dir, const std::string& name,
                        const std::vector<ImageTrack>& tracks, int leadout) {
    const std::string cue = dir.file(name + ".cue");
    std::ofstream sheet(cue);
    sheet << "FILE \"" << name << ".bin\" BINARY\n";
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        // INDEX times leave out the two-second lead-in.
        const int frames = tracks[i].offset - 150;
        char line[64];
        std::snprintf(line, sizeof line, "  TRACK %02zu %s\n    INDEX 01 %02d:%02d:%02d\n", i + 1,
                      tracks[i].mode, frames / (75 * 60), frames / 75 % 60, frames % 75);
        sheet << line;
    }
    sheet.close();
    const std::string bin = dir.file(name + ".bin");
    std::ofstream{bin};
    EXPECT_EQ(::truncate(bin.c_str(), static_cast<off_t>(leadout - 150) * kSectorBytes), 0);
    return cue;
}

ProcessResult lumo_query(const ScratchDir& home, std::vector<std::string> args) {
    args.insert(args.begin(), LUMO_QUERY_BIN);
    return test_support::run_process(args, {{"HOME", home.path()}, {"http_proxy", std::nullopt}});
}

std::string error_text(const std::string& message) { return "\nerror: " + message + "\n\n"; }

class CdImage : public ::testing::Test {
  protected:
    ScratchDir dir_;
    std::string once_ = write_image(dir_, "once", audio_tracks(kOnceOffsets), kOnceLeadout);
};

TEST_F(CdImage, AudioDiscGivesTheSameIdAsItsNumbers) {
    const std::string lines =
        "CD-ROM device: " + once_ + "\nCD contains 11 track(s)\nCD disc ID is 920eec0b\n";
    const std::vector<std::string> variants[] = {
        {"-i", once_, "calc"},
        {"-q", "-i", once_, "calc"},
        {"-t", "-i", once_, "calc"},
        {"-i", once_, "calc", "1", "2", "3"},
        {"-i", once_, "calc", "3822", "1", "150"},
    };
    for (const auto& args : variants) {
        const ProcessResult r = lumo_query(dir_, args);
        EXPECT_EQ(r.out, lines) << args.size();
        EXPECT_EQ(r.err, "") << args.size();
        EXPECT_EQ(r.status, 0) << args.size();
    }
    std::vector<std::string> numbers = {"calc", "3822", "11"};
    for (int offset : kOnceOffsets) numbers.push_back(std::to_string(offset));
    EXPECT_EQ(lumo_query(dir_, numbers).out, "CD disc ID is 920eec0b\n");
}

TEST_F(CdImage, LengthDropsTheFramesPastTheLastSecond) {
    const std::string cue =
        write_image(dir_, "late", audio_tracks(kOnceOffsets), kOnceLeadout + 74);
    const ProcessResult r = lumo_query(dir_, {"-i", cue, "calc"});
    EXPECT_EQ(r.out,
              "CD-ROM device: " + cue + "\nCD contains 11 track(s)\nCD disc ID is 920eec0b\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(CdImage, DataTrackRefusesTheDisc) {
    std::vector<ImageTrack> tracks = audio_tracks(kOnceOffsets);
    tracks.push_back({kOnceLeadout, "MODE1/2352"});
    const std::string cue = write_image(dir_, "mixed", tracks, kOnceLeadout + 20000);
    for (const char* command : {"calc", "query", "read"}) {
        const ProcessResult r = lumo_query(dir_, {"-i", cue, command});
        EXPECT_EQ(r.out, "CD-ROM device: " + cue + "\nCD contains 12 track(s)\n") << command;
        EXPECT_EQ(r.err, error_text("libcdio: track 12 is not an audio track")) << command;
        EXPECT_EQ(r.status, 255) << command;
    }
    const ProcessResult quiet = lumo_query(dir_, {"-q", "-i", cue, "calc"});
    EXPECT_EQ(quiet.out, "CD-ROM device: " + cue + "\nCD contains 12 track(s)\n");
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.status, 255);
}

TEST_F(CdImage, SheetWithoutTracksHasNoAudioTracks) {
    const std::string cue = write_image(dir_, "empty", {}, 160);
    const ProcessResult r = lumo_query(dir_, {"-i", cue, "calc"});
    EXPECT_EQ(r.out, "CD-ROM device: " + cue + "\n");
    EXPECT_EQ(r.err, error_text("libcdio: no audio tracks on CD"));
    EXPECT_EQ(r.status, 255);
}

TEST_F(CdImage, MissingImageCannotBeOpened) {
    const std::string missing = dir_.file("missing.cue");
    const std::string device_line = "CD-ROM device: " + missing + "\n";
    // libcdio's drivers log their failed attempts ("++ WARN: ...") on
    // standard output after the device line.
    const ProcessResult r = lumo_query(dir_, {"-i", missing, "calc"});
    EXPECT_EQ(r.out.rfind(device_line, 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("CD contains"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, error_text("libcdio: unable to open CD device"));
    EXPECT_EQ(r.status, 255);

    const ProcessResult quiet = lumo_query(dir_, {"-q", "-i", missing, "calc"});
    EXPECT_EQ(quiet.out.rfind(device_line, 0), 0u) << quiet.out;
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.status, 255);
}

TEST_F(CdImage, ServerCommandsReadTheDiscBeforeTheyAreRefused) {
    for (const char* command : {"query", "read"}) {
        const ProcessResult r = lumo_query(dir_, {"-i", once_, command});
        EXPECT_EQ(r.out, "CD-ROM device: " + once_ + "\nCD contains 11 track(s)\n") << command;
        EXPECT_EQ(r.err, error_text(std::string("the ") + command +
                                    " command is not available in this version"))
            << command;
        EXPECT_EQ(r.status, 3) << command;
    }
}

TEST_F(CdImage, DeviceIsIgnoredByCommandsWithoutDisc) {
    // A device that cannot be opened proves that no CD read is tried.
    const std::string missing = dir_.file("missing.cue");
    const struct {
        std::vector<std::string> args;
        std::string err;
        int status;
    } cases[] = {
        {{"-i", missing, "sites"},
         error_text("the sites command is not available in this version"),
         3},
        {{"-i", missing, "search", "Once"},
         error_text("the search command is not available in this version"),
         3},
        {{"-i", missing, "album", "Nightwish", "Once"},
         error_text("the album command is not available in this version"),
         3},
    };
    for (const auto& c : cases) {
        const ProcessResult r = lumo_query(dir_, c.args);
        EXPECT_EQ(r.out, "") << c.args[2];
        EXPECT_EQ(r.err, c.err) << c.args[2];
        EXPECT_EQ(r.status, c.status) << c.args[2];
    }
    const ProcessResult search = lumo_query(dir_, {"-i", missing, "search"});
    EXPECT_EQ(search.out, "");
    EXPECT_EQ(search.err.rfind(error_text("the search command requires one argument"), 0), 0u)
        << search.err;
    EXPECT_EQ(search.status, 255);
}

TEST(DefaultDevice, MissingDefaultDeviceEndsTheRun) {
    ScratchDir home;
    for (const char* command : {"calc", "query", "read"}) {
        const ProcessResult r = lumo_query(home, {command});
        if (r.out.rfind("CD-ROM device: ", 0) == 0) {
            GTEST_SKIP() << "this machine has a default CD device";
        }
        EXPECT_EQ(r.out, "") << command;
        EXPECT_EQ(r.err, error_text("libcdio: unable to get default CD device")) << command;
        EXPECT_EQ(r.status, 255) << command;
    }
}

}  // namespace
