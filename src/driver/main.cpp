// pixdif input1.tif input2.tif output.tif offset: stores (first + offset - second) mod 65536.
//
// The only place that prints a fault's line and ends with a status: the core below returns
// every fault to here.
#include <cstdio>
#include <string>

#include "diagnostics/diagnostics.hpp"
#include "driver/driver.hpp"
#include "tiff_write/output_file.hpp"

namespace {

// One write, so that the line reaches standard error whole.
void print_fault(const pixdif::Fault& fault, void*) {
    char line[4096];
    const std::size_t length = pixdif::format_fault_line(fault, line, sizeof line);
    if (length < sizeof line) {
        std::fwrite(line, 1, length, stderr);
        return;
    }
    std::string longer(length + 1, '\0');
    pixdif::format_fault_line(fault, longer.data(), longer.size());
    std::fwrite(longer.data(), 1, length, stderr);
}

// Help and version go to standard output, which may fail like any file (a full disk, a closed
// pipe): its writes and its close are checked.
int print_text(const char* text) {
    const bool written = std::fputs(text, stdout) >= 0;
    if (written && std::fclose(stdout) == 0) return 0;
    print_fault(pixdif::Fault{"write error.", "standard output", 1}, nullptr);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    pixdif::Command command;
    if (const pixdif::Fault fault = pixdif::parse_command_line(argc, argv, command)) {
        print_fault(fault, nullptr);
        return 1;
    }
    if (command.kind == pixdif::CommandKind::help) return print_text(pixdif::help_text);
    if (command.kind == pixdif::CommandKind::version) return print_text(pixdif::version_text);
    // A signal that ends the run takes the output being written back first.
    pixdif::install_output_signal_handlers();
    return pixdif::run_command(command, pixdif::FaultReport{print_fault, nullptr});
}
