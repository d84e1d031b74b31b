// Runs lumo_query on CD images: a CUE sheet with a sparse BIN file stands
// in for the drive, read through libcdio's image driver.
#include <cdio/cdio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "json_check.h"
#include "process.h"
#include "script_server.h"

namespace {

using lumo_test::ScriptServer;
using test_support::canonical_json;
using test_support::ProcessResult;
using test_support::ScratchDir;

// Start frames of eleven tracks at 75 frames a second, counted from the start of the disc, so the
// first track lies at 150, after the two-second lead-in.
const std::vector<int> kOnceOffsets = {150,    28690,  51102,  75910,  102682, 121522,
                                       149040, 175772, 204387, 231145, 268065};
// 286650 / 75 is exactly 3822 seconds. The tests add frames to this value to see how a part of a
// second is treated.
constexpr int kOnceLeadout = 286650;
// The size of a raw CD sector, which holds one frame of audio. It turns frame counts into BIN file
// sizes.
constexpr int kSectorBytes = 2352;

// The offset is a frame number that includes the lead-in, and the mode is the word written on the
// sheet's TRACK line, such as AUDIO or MODE1/2352.
struct ImageTrack {
    int offset;
    const char* mode;
};

std::vector<ImageTrack> audio_tracks(const std::vector<int>& offsets) {
    std::vector<ImageTrack> tracks;
    for (int offset : offsets) tracks.push_back({offset, "AUDIO"});
    return tracks;
}

// The INDEX time of a frame offset, which leaves out the two-second lead-in.
std::string index_time(int offset) {
    // For offset 28690 this leaves 28540 frames: 28540 / 4500 is 6 minutes, 28540 / 75 % 60 is 20
    // seconds and 28540 % 75 is 40 frames, so the result is 06:20:40. The offset has to be at
    // least 150, or the parts turn negative.
    const int frames = offset - 150;
    char time[32];
    std::snprintf(time, sizeof time, "%02d:%02d:%02d", frames / (75 * 60), frames / 75 % 60,
                  frames % 75);
    return time;
}

struct Sheet {
    // The defaults describe an ordinary sheet: tracks numbered from 1, a FILE line that names its
    // own BIN, and times computed from the offsets. A test passes just the parts it wants to
    // distort.
    Sheet(std::vector<ImageTrack> sheet_tracks, int first = 1, std::string file_name = {},
          std::vector<std::string> index_times = {})
        : tracks(std::move(sheet_tracks)),
          first_number(first),
          file(std::move(file_name)),
          times(std::move(index_times)) {}

    std::vector<ImageTrack> tracks;
    int first_number;
    std::string file;                // the FILE line's name; empty: <name>.bin
    // Used by position and may be shorter than the track list; tracks past its end get the time
    // computed from their offset. It allows times that no offset in the table could express.
    std::vector<std::string> times;  // INDEX times in place of the offsets'
};

// Writes <name>.cue and a sparse <name>.bin whose size puts the lead-out at
// the given frame; libcdio derives the lead-out from the size of the BIN.
std::string write_image(const ScratchDir& dir, const std::string& name, const Sheet& sheet,
                        int leadout) {
    const std::string cue = dir.file(name + ".cue");
    std::ofstream out(cue);
    out << "FILE \"" << (sheet.file.empty() ? name + ".bin" : sheet.file) << "\" BINARY\n";
    for (std::size_t i = 0; i < sheet.tracks.size(); ++i) {
        char line[64];
        std::snprintf(line, sizeof line, "  TRACK %02d %s\n",
                      sheet.first_number + static_cast<int>(i), sheet.tracks[i].mode);
        out << line << "    INDEX 01 "
            << (i < sheet.times.size() ? sheet.times[i] : index_time(sheet.tracks[i].offset))
            << "\n";
    }
    out.close();
    const std::string bin = dir.file(name + ".bin");
    // Creates the file, or empties an older one, because truncate works only on a file that
    // exists.
    std::ofstream{bin};
    // For the lead-out 286650 this is 286500 sectors, or 673848000 bytes, which take up almost no
    // disk space because nothing is written into them. A lead-out of 150 gives an empty file.
    // EXPECT_ is used because ASSERT_ cannot leave a function that returns a value.
    EXPECT_EQ(::truncate(bin.c_str(), static_cast<off_t>(leadout - 150) * kSectorBytes), 0);
    return cue;
}

// Passing a plain track list picks this overload, an exact match, over the conversion to Sheet
// that the other one would need.
std::string write_image(const ScratchDir& dir, const std::string& name,
                        const std::vector<ImageTrack>& tracks, int leadout) {
    return write_image(dir, name, Sheet{tracks}, leadout);
}

// Takes the arguments by value because the program's path is put in front of them. The environment
// is set so that the developer's own settings cannot change a result: an inherited http_proxy, for
// example, could take over connections meant for 127.0.0.1.
ProcessResult lumo_query(const ScratchDir& home, std::vector<std::string> args) {
    args.insert(args.begin(), LUMO_QUERY_BIN);
    // No configuration file of the user's either.
    return test_support::run_process(args, {{"HOME", home.path()},
                                            {"http_proxy", std::nullopt},
                                            {"LUMO_EMAIL", std::nullopt},
                                            {"LUMO_CONFIG", std::nullopt},
                                            {"XDG_CONFIG_HOME", std::nullopt}});
}

// The program's error block; a detail of the library's failure follows
// its message line.
std::string error_text(const std::string& message, const std::string& detail = "") {
    // With the message "x" this gives a blank line, "error: x" and another blank line. A detail
    // "d" adds the line "  (d)" before the last blank one. Tests compare the whole block, so the
    // blank lines count.
    return "\nerror: " + message + "\n" + (detail.empty() ? "" : "  (" + detail + ")\n") + "\n";
}

bool ends_with(const std::string& text, const std::string& end) {
    // The length is compared first because the subtraction on the next line is unsigned and would
    // wrap around for a text shorter than the ending.
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string device_line(const std::string& device) { return "CD-ROM device: " + device + "\n"; }

// The program prints the device line before it opens the device and the track count once it has
// the table of contents. Expecting device_line alone or these two lines therefore also checks how
// far a run got.
std::string cd_lines(const std::string& device, int tracks) {
    return device_line(device) + "CD contains " + std::to_string(tracks) + " track(s)\n";
}

class CdImage : public ::testing::Test {
  protected:
    ScratchDir dir_;
    // Needs dir_, so it has to be declared after it. The fixture is built anew for each test, and
    // with it this image.
    std::string once_ = write_image(dir_, "once", audio_tracks(kOnceOffsets), kOnceLeadout);
};

// The expected ID can be worked out by hand. The digit sums of the tracks' start seconds (2, 382,
// 681 and so on) add up to 146, which is 92 in hexadecimal. The length from first track to
// lead-out is 3822 - 2 = 3820 seconds, or 0eec, and eleven tracks give 0b.
TEST_F(CdImage, AudioDiscGivesTheSameIdAsItsNumbers) {
    const std::string lines = cd_lines(once_, 11) + "CD disc ID is 920eec0b\n";
    // With a device given, numbers and even words after calc have no influence on the ID. The -q
    // variant shows that quiet mode keeps the results on standard output.
    const std::vector<std::string> variants[] = {
        {"-i", once_, "calc"},
        {"-q", "-i", once_, "calc"},
        {"-t", "-i", once_, "calc"},
        {"-i", once_, "calc", "1", "2", "3"},
        {"-i", once_, "calc", "3822", "1", "150"},
        {"-i", once_, "calc", "abc", "x"},
    };
    for (const auto& args : variants) {
        const ProcessResult r = lumo_query(dir_, args);
        EXPECT_EQ(r.out, lines) << args.size();
        EXPECT_EQ(r.err, "") << args.size();
        EXPECT_EQ(r.status, 0) << args.size();
    }
    // The same disc as numbers: 3822 seconds, eleven tracks and their offsets. This has to give
    // the same ID, but without the device lines, since no device is read.
    std::vector<std::string> numbers = {"calc", "3822", "11"};
    for (int offset : kOnceOffsets) numbers.push_back(std::to_string(offset));
    EXPECT_EQ(lumo_query(dir_, numbers).out, "CD disc ID is 920eec0b\n");
}

// The drive's two lines are the document's "drive" object with -o json.
std::string drive_json(const std::string& device, int tracks) {
    // The device path is inserted without any escaping, so it must contain no quotes or
    // backslashes. The expected documents list their keys alphabetically, so a caller has to put
    // this object at its place in that order.
    return "\"drive\": {\"device\": \"" + device + "\", \"tracks\": " + std::to_string(tracks) +
           "}";
}

TEST_F(CdImage, JsonHoldsTheDriveLines) {
    const ProcessResult r = lumo_query(dir_, {"-o", "json", "-i", once_, "calc"});
    EXPECT_EQ(canonical_json(r.out), "{\"discid\": \"920eec0b\", " + drive_json(once_, 11) + "}")
        << r.out;
    // One newline means that the document is a single line, which the comparison of the canonical
    // form does not show.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    // A disc that is refused prints no document, nor the drive's lines.
    std::vector<ImageTrack> tracks = audio_tracks(kOnceOffsets);
    // The data track begins where the audio ended and becomes track 12. The lead-out has to move
    // further back to give it a length.
    tracks.push_back({kOnceLeadout, "MODE1/2352"});
    const std::string mixed = write_image(dir_, "mixed", tracks, kOnceLeadout + 20000);
    const ProcessResult data = lumo_query(dir_, {"-o", "json", "-i", mixed, "calc"});
    EXPECT_EQ(data.out, "");
    EXPECT_EQ(data.err, error_text("libcdio: track 12 is not an audio track"));
    EXPECT_EQ(data.status, 255);
    const ProcessResult missing =
        lumo_query(dir_, {"-o", "json", "-q", "-i", dir_.file("missing.cue"), "calc"});
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.status, 255);
}

TEST_F(CdImage, LengthDropsTheFramesPastTheLastSecond) {
    // 74 is the largest addition that changes nothing: 286724 / 75 still gives 3822 seconds. One
    // frame more would make it 3823, and the ID would become 920eed0b.
    const std::string cue =
        write_image(dir_, "late", audio_tracks(kOnceOffsets), kOnceLeadout + 74);
    const ProcessResult r = lumo_query(dir_, {"-i", cue, "calc"});
    EXPECT_EQ(r.out, cd_lines(cue, 11) + "CD disc ID is 920eec0b\n");
    EXPECT_EQ(r.status, 0);
}

// The disc's own track numbers are walked, so a disc numbered from 5
// gives the ID of its table of contents.
TEST_F(CdImage, TracksNumberedFromFiveGiveTheIdOfTheirOffsets) {
    // The tracks are numbered 5 to 15. The ID has to end in 0b for eleven tracks, and not in 0f
    // for the last track's number.
    const std::string cue =
        write_image(dir_, "five", Sheet{audio_tracks(kOnceOffsets), 5}, kOnceLeadout);
    const ProcessResult r = lumo_query(dir_, {"-i", cue, "calc"});
    EXPECT_EQ(r.out, cd_lines(cue, 11) + "CD disc ID is 920eec0b\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    std::vector<ImageTrack> tracks = audio_tracks({150, 28690});
    // The third track of a disc that starts at 5 is number 7. The message has to use that number,
    // while the line on standard output still counts three tracks.
    tracks.push_back({51102, "MODE1/2352"});
    const std::string mixed = write_image(dir_, "mixed5", Sheet{tracks, 5}, kOnceLeadout);
    const ProcessResult data = lumo_query(dir_, {"-i", mixed, "calc"});
    EXPECT_EQ(data.out, cd_lines(mixed, 3));
    EXPECT_EQ(data.err, error_text("libcdio: track 7 is not an audio track"));
    EXPECT_EQ(data.status, 255);
}

TEST_F(CdImage, DataTrackRefusesTheDisc) {
    std::vector<ImageTrack> tracks = audio_tracks(kOnceOffsets);
    tracks.push_back({kOnceLeadout, "MODE1/2352"});
    const std::string cue = write_image(dir_, "mixed", tracks, kOnceLeadout + 20000);
    // The disc is refused before query or read tries a server, so the three commands print the
    // same text. None of them is given a server here.
    for (const char* command : {"calc", "query", "read"}) {
        const ProcessResult r = lumo_query(dir_, {"-i", cue, command});
        EXPECT_EQ(r.out, cd_lines(cue, 12)) << command;
        EXPECT_EQ(r.err, error_text("libcdio: track 12 is not an audio track")) << command;
        EXPECT_EQ(r.status, 255) << command;
    }
    // Quiet mode silences the message but neither the CD lines nor the status, so a script can
    // still see the failure.
    const ProcessResult quiet = lumo_query(dir_, {"-q", "-i", cue, "calc"});
    EXPECT_EQ(quiet.out, cd_lines(cue, 12));
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.status, 255);
}

// A table of contents that no disc can have is refused like the same
// numbers on the command line. libcdio may warn on the way, and its
// warnings go to standard error.
TEST_F(CdImage, ImpossibleTablesOfContentsAreRefused) {
    // The last track starts at frame 268065. The cases below compare that start with the end of
    // the disc after it has been rounded down to whole seconds.
    const std::string once_end =
        ", not after the start of track 11 at frame " + std::to_string(kOnceOffsets.back());
    // The message is built from whole seconds: a lead-out at 268065 or 268075 gives 3574 seconds,
    // or frame 268050, which lies before the last start at 268065. The time 99999:59:74 is
    // 449999999 frames, and the lead-in makes it 450000149. The warning is libcdio's own and comes
    // before the program's error.
    const struct {
        const char* name;
        Sheet sheet;
        int leadout;
        int tracks;
        std::string message;
        std::string warning;
    } cases[] = {
        {"empty BIN", Sheet{audio_tracks(kOnceOffsets)}, 150, 11,
         "libcdio: the disc ends at frame 150 (2 s)" + once_end, ""},
        {"BIN ending at the last start", Sheet{audio_tracks(kOnceOffsets)}, kOnceOffsets.back(), 11,
         "libcdio: the disc ends at frame 268050 (3574 s)" + once_end, ""},
        {"lead-out ten frames past the last start, in the same second",
         Sheet{audio_tracks(kOnceOffsets)}, kOnceOffsets.back() + 10, 11,
         "libcdio: the disc ends at frame 268050 (3574 s)" + once_end, ""},
        {"index beyond 99 minutes", Sheet{audio_tracks({150}), 1, "", {"99999:59:74"}}, 1125, 1,
         "libcdio: the disc ends at frame 1125 (15 s), not after the start of track 1 at frame "
         "450000149",
         "warning: libcdio: number of minutes (100000) truncated to 99.\n"},
        {"offsets out of order", Sheet{audio_tracks({9150, 4650})}, 20000, 2,
         "libcdio: track 2 starts at frame 4650, not after track 1 at frame 9150",
         "warning: libcdio: track 2 at LBA 4650 starts before track 2 at LBA 9150\n"},
    };
    // Gives each case its own sheet and BIN, so no case reads an image left by the one before.
    int image = 0;
    for (const auto& c : cases) {
        const std::string cue =
            write_image(dir_, "toc" + std::to_string(image++), c.sheet, c.leadout);
        const ProcessResult r = lumo_query(dir_, {"-i", cue, "calc"});
        // The track count is printed even for a table that is then refused, because the offsets
        // are checked only after these lines.
        EXPECT_EQ(r.out, cd_lines(cue, c.tracks)) << c.name;
        EXPECT_EQ(r.err, c.warning + error_text(c.message)) << c.name;
        EXPECT_EQ(r.status, 255) << c.name;

        // Here -q has to hide libcdio's warning as well as the program's own message, so standard
        // error is completely empty.
        const ProcessResult quiet = lumo_query(dir_, {"-q", "-i", cue, "calc"});
        EXPECT_EQ(quiet.out, cd_lines(cue, c.tracks)) << c.name;
        EXPECT_EQ(quiet.err, "") << c.name;
        EXPECT_EQ(quiet.status, 255) << c.name;
    }
}

TEST_F(CdImage, SheetWithoutTracksHasNoAudioTracks) {
    // The BIN has ten sectors, so it is not empty; the missing TRACK lines are the only fault. The
    // device line appears, but a track count does not.
    const std::string cue = write_image(dir_, "empty", std::vector<ImageTrack>{}, 160);
    const ProcessResult r = lumo_query(dir_, {"-i", cue, "calc"});
    EXPECT_EQ(r.out, device_line(cue));
    EXPECT_EQ(r.err, error_text("libcdio: no audio tracks on CD"));
    EXPECT_EQ(r.status, 255);
}

// libcdio reads the image from the BIN named like the sheet, whatever the
// sheet's FILE line says (the man page tells users so).
TEST_F(CdImage, TheImageIsTheBinNamedLikeTheSheet) {
    // No file named elsewhere.bin is ever created, so the success below shows that the FILE line
    // is not followed.
    const std::string renamed = write_image(
        dir_, "renamed", Sheet{audio_tracks(kOnceOffsets), 1, "elsewhere.bin"}, kOnceLeadout);
    const ProcessResult r = lumo_query(dir_, {"-i", renamed, "calc"});
    EXPECT_EQ(r.out, cd_lines(renamed, 11) + "CD disc ID is 920eec0b\n");
    EXPECT_EQ(r.status, 0);

    // Only the file the sheet names is there: the sheet cannot be opened.
    const std::string orphan =
        write_image(dir_, "orphan", Sheet{audio_tracks(kOnceOffsets), 1, "once.bin"}, 1000);
    ASSERT_EQ(::unlink(dir_.file("orphan.bin").c_str()), 0);
    const ProcessResult missing = lumo_query(dir_, {"-i", orphan, "calc"});
    EXPECT_EQ(missing.out, device_line(orphan));
    // Only the end is compared, because libcdio may log lines of its own before the program's
    // message.
    EXPECT_TRUE(ends_with(missing.err, error_text("libcdio: unable to open CD device")))
        << missing.err;
    EXPECT_EQ(missing.status, 255);

    // Named by its BIN, the image is found through the sheet of that name.
    const std::string bin = dir_.file("once.bin");
    // The device line repeats the name the user gave, here the BIN, even though the tracks are
    // read from the sheet.
    const ProcessResult by_bin = lumo_query(dir_, {"-i", bin, "calc"});
    EXPECT_EQ(by_bin.out, cd_lines(bin, 11) + "CD disc ID is 920eec0b\n");
    EXPECT_EQ(by_bin.status, 0);
}

// libcdio's messages reach standard error through the library's log, at
// the levels -l selects and never with -q; the program reports the
// failure itself, and standard output carries only its own lines.
TEST_F(CdImage, UnreadableDevicesEndWithTheProgramsMessage) {
    const std::string missing = dir_.file("missing.cue");
    const std::string directory = dir_.file("dir");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    // The cases end at two different stages. A missing image and a directory cannot be opened as a
    // device at all, while /dev/null opens and fails later, when the table of contents is
    // requested.
    const std::string no_open = error_text("libcdio: unable to open CD device");
    const std::string no_toc =
        error_text("libcdio: unable to read the table of contents of the disc");
    const struct {
        const char* name;
        std::string device;
        std::string log;  // a line the library's log shows before the message
        std::string message;
    } cases[] = {
        {"missing image", missing,
         "warning: libcdio: can't open nrg image file " + missing + " for reading\n", no_open},
        {"directory", directory, "error: libcdio: fread (): Is a directory\n", no_open},
        {"/dev/null", "/dev/null",
         "warning: libcdio: error in ioctl CDROMREADTOCHDR: Inappropriate ioctl for device\n",
         no_toc},
    };
    for (const auto& c : cases) {
        const ProcessResult r = lumo_query(dir_, {"-i", c.device, "calc"});
        EXPECT_EQ(r.out, device_line(c.device)) << c.name;
        // At the default level other libcdio lines may surround the expected one, so it is
        // searched for, and the program's message is required at the end.
        EXPECT_NE(r.err.find(c.log), std::string::npos) << c.name << ": " << r.err;
        EXPECT_TRUE(ends_with(r.err, c.message)) << c.name << ": " << r.err;
        EXPECT_EQ(r.status, 255) << c.name;

        // At this level the log lines are gone and the program's message remains. That message
        // does not pass through the log, so standard error can be compared exactly.
        const ProcessResult critical = lumo_query(dir_, {"-l", "critical", "-i", c.device, "calc"});
        EXPECT_EQ(critical.out, device_line(c.device)) << c.name;
        EXPECT_EQ(critical.err, c.message) << c.name;
        EXPECT_EQ(critical.status, 255) << c.name;

        const ProcessResult quiet = lumo_query(dir_, {"-q", "-i", c.device, "calc"});
        EXPECT_EQ(quiet.out, device_line(c.device)) << c.name;
        EXPECT_EQ(quiet.err, "") << c.name;
        EXPECT_EQ(quiet.status, 255) << c.name;
    }
}

TEST_F(CdImage, DebugLevelShowsLibcdioOnStandardError) {
    // The extra log lines go to standard error, and the output with the ID stays the same as
    // without -l debug.
    const ProcessResult r = lumo_query(dir_, {"-l", "debug", "-i", once_, "calc"});
    EXPECT_EQ(r.out, cd_lines(once_, 11) + "CD disc ID is 920eec0b\n");
    EXPECT_NE(r.err.find("info: libcdio: found driver BIN/CUE\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 0);

    // The default level shows no debug or info lines.
    EXPECT_EQ(lumo_query(dir_, {"-i", once_, "calc"}).err, "");
}

TEST_F(CdImage, DeviceIsIgnoredByCommandsWithoutDisc) {
    // A device that cannot be opened proves that no CD read is tried; the
    // commands go straight to a server, which is not there.
    const std::string missing = dir_.file("missing.cue");
    // Nothing listens on this port, so a connection fails at once with a known reason. The port
    // number is part of the expected text and has to be the one passed to the program.
    const std::string port = std::to_string(lumo_test::refused_port());
    const std::string why = "connect to 127.0.0.1 port " + port + ": Connection refused";
    const std::string no_sites =
        "error: connection error\n" + error_text("could not read sites data", why);
    const std::string no_matches =
        "error: connection error\nliblumo: error: connection error\n  (" + why + ")\n";
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"sites"}, no_sites},
        {{"album", "Nightwish", "Once"}, no_matches},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"-i", missing, "-s", "127.0.0.1", "-p", port};
        // The options come first and the command with its own arguments last, as on a normal
        // command line.
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ProcessResult r = lumo_query(dir_, args);
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
        // Status 7 belongs to the failed connection. A failure to read the missing image would
        // have ended with 255 and printed a device line.
        EXPECT_EQ(r.status, 7) << c.args[0];
    }
    const ProcessResult search = lumo_query(dir_, {"-i", missing, "search"});
    EXPECT_EQ(search.out, "");
    // With a start position of 0, rfind can match only at the very beginning, so this tests a
    // prefix. More text may follow the error block.
    EXPECT_EQ(search.err.rfind(error_text("the search command requires one argument"), 0), 0u)
        << search.err;
    EXPECT_EQ(search.status, 255);
}

// The image shipped in examples/data: Nightwish, Once (disc 840e160b),
// whose record the shipped cache holds.
class ShippedImage : public ::testing::Test {
  protected:
    // Works on a copy of the sheet in the scratch directory, so the source tree is not touched.
    // The BIN gets 270450 sectors, which puts the lead-out at frame 270600, or 3608 seconds. That
    // is the length at the end of kShippedQuery, and the one from which the ID's middle part 0e16
    // (3606) follows.
    ShippedImage() {
        std::filesystem::copy(source("examples/data/once.cue"), cue_);
        std::ofstream{dir_.file("once.bin")};
        EXPECT_EQ(::truncate(dir_.file("once.bin").c_str(),
                             static_cast<off_t>(3608 * 75 - 150) * kSectorBytes),
                  0);
    }

    static std::string source(const std::string& path) {
        return std::string(LUMO_SOURCE_DIR) + "/" + path;
    }

    // lumo_query -i once.cue, pointed at the scripted server.
    ProcessResult run(const ScriptServer& server, std::vector<std::string> args) {
        // The options for the image and the server go in front, so a test's own options and
        // command follow them. The server's script has to be set up before this call, because the
        // program runs to its end here.
        args.insert(args.begin(),
                    {"-i", cue_, "-s", "127.0.0.1", "-p", std::to_string(server.port())});
        return lumo_query(dir_, args);
    }

    // The shown record: the two CD lines, the disc lines, a line per track.
    void expect_once_shown(const ProcessResult& r, const char* name) {
        EXPECT_EQ(r.out.rfind(cd_lines(cue_, 11) + "Artist:   Nightwish\nTitle:    Once\n", 0), 0u)
            << name << ": " << r.out;
        EXPECT_NE(r.out.find("\n11 tracks\n  [01] 'Dark Chest Of Wonders' by Nightwish (4:28)\n"),
                  std::string::npos)
            << name << ": " << r.out;
        // Two CD lines, seven lines about the disc and eleven tracks make 20 newlines. An extra or
        // missing line fails here even if the texts checked above are right.
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2 + 7 + 11) << name;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(r.status, 0) << name;
    }

    ScratchDir dir_;
    std::string cue_ = dir_.file("once.cue");
};

// The disc ID, the track count, eleven start frames and the length in seconds, exactly as the
// program sends them. The two spaces before 3608 are part of the line, and it is compared
// literally.
const char kShippedQuery[] =
    "cddb query 840e160b 11 150 20304 38752 59467 80374 118586 139978 160086 182448 227604 "
    "245492  3608";

// The record of the shipped cache, as a server sends it after its 210 line.
std::vector<std::string> once_record() {
    std::ifstream in(std::string(LUMO_SOURCE_DIR) + "/tests/records/840e160b");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Has to come before the terminator is added, because after that the list is never empty and
    // an unreadable record file would go unnoticed.
    EXPECT_FALSE(lines.empty());
    // In the CDDB protocol a line with a single dot ends a multi-line answer; without it the
    // client would keep waiting for more.
    lines.push_back(".");
    return lines;
}

TEST_F(ShippedImage, ReadQueriesTheDiscThenReadsItsFirstMatch) {
    ScriptServer server;
    // Two exact matches are offered and just one read is scripted, for the first. A program that
    // asked for the second, or for both, would depart from the script.
    server.connection()
        .greet()
        .expect_line(kShippedQuery)
        .send_lines({"210 Found exact matches, list follows (until terminating `.')",
                     "rock 840e160b Nightwish / Once", "misc 840e160b Someone / Else", "."})
        .expect_line("cddb read rock 840e160b")
        .send_line("210 rock 840e160b CD database entry follows (until terminating `.')")
        .send_lines(once_record())
        .wait_for_close();
    expect_once_shown(run(server, {"read"}), "read");
    ASSERT_TRUE(server.wait_done());
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(server.failures().empty()) << server.failures().front();
    const std::vector<std::string> sent = server.received_lines();
    // The first two lines belong to the greeting, so the query has index 2 and the read index 3.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[2], kShippedQuery);
    EXPECT_EQ(sent[3], "cddb read rock 840e160b");
}

TEST_F(ShippedImage, ReadEndsWhenTheQueryFindsNothingOrFails) {
    // Finding nothing and a server failure end with different statuses, 12 and 5, so scripts can
    // tell them apart. In quiet mode the status is all that tells of the failure.
    const struct {
        const char* name;
        std::vector<std::string> options;
        std::string reply;
        std::string err;
        int status;
    } cases[] = {
        {"no match",
         {},
         "202 No match for disc ID 840e160b.",
         error_text("no matching discs found"),
         12},
        {"server error",
         {},
         "403 Database entry is corrupt",
         "error: server error\n" + error_text("could not query", "403 Database entry is corrupt"),
         5},
        {"quiet server error", {"-q"}, "403 Database entry is corrupt", "", 5},
    };
    for (const auto& c : cases) {
        ScriptServer server;
        server.connection().greet().expect_line(kShippedQuery).send_line(c.reply).wait_for_close();
        std::vector<std::string> args = c.options;
        args.push_back("read");
        const ProcessResult r = run(server, args);
        EXPECT_EQ(r.out, cd_lines(cue_, 11)) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(server.wait_done()) << c.name;
        // Two greeting lines and the query: without a match the program must not send a read
        // command.
        EXPECT_EQ(server.received_lines().size(), 3u) << c.name;
    }
}

TEST_F(ShippedImage, QueryListsTheMatchesOfTheDisc) {
    ScriptServer server;
    server.connection()
        .greet()
        .expect_line(kShippedQuery)
        .send_line("200 rock 840e160b Nightwish / Once")
        .wait_for_close();
    const ProcessResult r = run(server, {"query"});
    EXPECT_EQ(r.out, cd_lines(cue_, 11) +
                         "Number of matches: 1\nMatch 1\n  category: rock (4)\t840e160b\n"
                         "  'Once' by Nightwish\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(server.wait_done());
}

TEST_F(ShippedImage, JsonQueryAndReadHoldTheDriveLines) {
    ScriptServer server;
    server.connection()
        .greet()
        .expect_line(kShippedQuery)
        .send_line("200 rock 840e160b Nightwish / Once")
        .wait_for_close();
    const ProcessResult query = run(server, {"-o", "json", "query"});
    EXPECT_EQ(canonical_json(query.out),
              "{\"complete\": true, \"count\": 1, " + drive_json(cue_, 11) +
                  ", \"matches\": [{\"artist\": \"Nightwish\", \"category\": \"rock\", "
                  "\"discid\": \"840e160b\", \"title\": \"Once\"}]}")
        << query.out;
    EXPECT_EQ(query.err, "");
    EXPECT_EQ(query.status, 0);
    EXPECT_TRUE(server.wait_done());

    const std::string cache = dir_.file("cache");
    // The program gets a copy of the shipped cache, so nothing it might store can end up in the
    // source tree.
    std::filesystem::copy(source("examples/data/cache"), cache,
                          std::filesystem::copy_options::recursive);
    const std::string port = std::to_string(lumo_test::refused_port());
    // Calls lumo_query directly, because run() would point the program at the scripted server.
    // With -c only and a port that refuses connections, the record can come from nowhere but the
    // cache.
    const ProcessResult read = lumo_query(dir_, {"-o", "json", "-i", cue_, "-s", "127.0.0.1", "-p",
                                                 port, "-c", "only", "-D", cache, "read"});
    const std::string document = canonical_json(read.out);
    // Checks the start of the document, where the drive object stands among the sorted keys. The
    // rest is long and is sampled by the track count below.
    EXPECT_EQ(document.rfind("{\"artist\": \"Nightwish\", \"category\": \"rock\", \"discid\": "
                             "\"840e160b\", " +
                                 drive_json(cue_, 11) + ", ",
                             0),
              0u)
        << document;
    EXPECT_NE(document.find("\"track_count\": 11, "), std::string::npos) << document;
    EXPECT_EQ(read.err, "");
    EXPECT_EQ(read.status, 0);

    // The directory named here is never created. A cache that does not exist counts as having no
    // match, with status 12, and not as an error of its own.
    const ProcessResult empty =
        lumo_query(dir_, {"-o", "json", "-i", cue_, "-s", "127.0.0.1", "-p", port, "-c", "only",
                          "-D", dir_.file("empty"), "read"});
    EXPECT_EQ(empty.out, "");
    EXPECT_EQ(empty.err, error_text("no matching discs found"));
    EXPECT_EQ(empty.status, 12);
}

// What scripts/run shows: the whole chain from the image, with no network.
TEST_F(ShippedImage, CacheOnlyReadNeedsNoServer) {
    const std::string cache = dir_.file("cache");
    std::filesystem::copy(source("examples/data/cache"), cache,
                          std::filesystem::copy_options::recursive);
    const std::string port = std::to_string(lumo_test::refused_port());
    // The image gives the ID and the cache the record. The helper also requires an empty standard
    // error, which a connection attempt to the refused port would spoil.
    expect_once_shown(lumo_query(dir_, {"-i", cue_, "-s", "127.0.0.1", "-p", port, "-c", "only",
                                        "-D", cache, "read"}),
                      "shipped cache");

    const ProcessResult empty = lumo_query(dir_, {"-i", cue_, "-s", "127.0.0.1", "-p", port, "-c",
                                                  "only", "-D", dir_.file("empty"), "read"});
    EXPECT_EQ(empty.out, cd_lines(cue_, 11));
    EXPECT_EQ(empty.err, error_text("no matching discs found"));
    // Status 12 and not 7: in this mode a miss is final, and the program does not turn to the
    // server.
    EXPECT_EQ(empty.status, 12);
}

// Whether this machine has a default drive is asked of libcdio here, so
// the test checks the run either way instead of skipping.
TEST(DefaultDevice, WithoutDeviceTheDefaultDriveIsRead) {
    ScratchDir home;
    // Returns an allocated name or null when no drive is found. The name is copied into a string
    // before it is freed, and freeing null has no effect.
    char* name = cdio_get_default_device(nullptr);
    const std::string device = name ? name : "";
    std::free(name);
    // With a disc in the drive, query and read would go on to a server:
    // one that is not there, never the public one.
    const std::string port = std::to_string(lumo_test::refused_port());
    for (const char* command : {"calc", "query", "read"}) {
        const ProcessResult r = lumo_query(home, {"-q", "-s", "127.0.0.1", "-p", port, command});
        if (device.empty()) {
            // Without a default drive there is no name to print, so not even the device line
            // appears. The run is repeated without -q because quiet mode hides the message to be
            // checked.
            EXPECT_EQ(r.out, "") << command;
            EXPECT_EQ(lumo_query(home, {"-s", "127.0.0.1", "-p", port, command}).err,
                      error_text("libcdio: unable to get default CD device"))
                << command;
            EXPECT_EQ(r.status, 255) << command;
        } else {
            // With a drive present, only the device line is certain. The rest and the status
            // depend on whether a disc is in it, so they are left unchecked.
            EXPECT_EQ(r.out.rfind(device_line(device), 0), 0u) << command << ": " << r.out;
            EXPECT_EQ(r.err, "") << command;
        }
    }
}

}  // namespace
