#include "text_iconv.h"

#include <cerrno>
#include <vector>

namespace lumo {

Converter open_converter(const char* to, const char* from) noexcept {
    iconv_t cd = iconv_open(to, from);
    // Failure is (iconv_t)-1, not null, so test it before Converter owns it.
    if (cd == reinterpret_cast<iconv_t>(-1)) return nullptr;
    return Converter(cd);
}

bool convert(iconv_t cd, std::string_view in, std::string& out) {
    // Every text starts from the initial shift state, whatever the one
    // before it left.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    // POSIX iconv takes a non-const input pointer but never writes through it.
    char* in_next = const_cast<char*>(in.data());
    std::size_t in_left = in.size();
    std::vector<char> work;
    std::size_t produced = 0;
    constexpr std::size_t kResetRoom = 16;
    for (bool is_flushed = false; !is_flushed;) {
        work.resize(work.size() + 2 * in_left + kResetRoom);
        char* out_next = work.data() + produced;
        std::size_t out_left = work.size() - produced;
        std::size_t status = 0;
        if (in_left != 0) {
            status = iconv(cd, &in_next, &in_left, &out_next, &out_left);
        } else {
            // A stateful set (ISO-2022-JP) must end the text with its
            // return to the initial state, or the next reader sees
            // shifted bytes.
            status = iconv(cd, nullptr, nullptr, &out_next, &out_left);
            is_flushed = status != static_cast<std::size_t>(-1);
        }
        produced = static_cast<std::size_t>(out_next - work.data());
        if (status == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
    }
    out.assign(work.data(), produced);
    return true;
}

bool convert_text(iconv_t cd, std::optional<std::string>& field) {
    if (!cd || !field) return true;
    std::string converted;
    if (!convert(cd, *field, converted)) return false;
    field = std::move(converted);
    return true;
}

}  // namespace lumo
