// An owned conversion descriptor for tests that convert records.
#ifndef LUMO_TEST_ICONV_HANDLE_H
#define LUMO_TEST_ICONV_HANDLE_H

#include <iconv.h>

namespace lumo_test {

class Converter {
  public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (is_open()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool is_open() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

  private:
    iconv_t cd_;
};

}  // namespace lumo_test

#endif
