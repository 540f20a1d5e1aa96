#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "quon/os_parts.h"

namespace quon::os::parts {

// The program's read-only segments (code, constants) lie next to each other:
// one MADV_POPULATE_READ over their span maps every page already in the page
// cache, instead of a fault per 64 KiB window of code reached. Kernels before
// 5.14 refuse the advice, which changes nothing.
void map_program_code() {
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void*) {
        std::uintptr_t begin = UINTPTR_MAX, end = 0;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
          begin = std::min<std::uintptr_t>(begin, info->dlpi_addr + segment.p_vaddr);
          end = std::max<std::uintptr_t>(end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
        }
        const std::uintptr_t page = static_cast<std::uintptr_t>(::getpagesize());
        begin &= ~(page - 1);
        if (begin < end) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_READ);
        return 1;  // the program itself comes first; shared libraries keep their own way
      },
      nullptr);
}

}  // namespace quon::os::parts
