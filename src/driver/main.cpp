// pixdif input1.tif input2.tif output.tif offset: stores (first + offset - second) mod 65536.
#include "driver/driver.hpp"

int main(int argc, char** argv) {
    return pixdif::run_pixdif(argc, argv);
}
