// Memory, for what does not fit a fixed buffer: the list of a big host, a
// long memory map, kthreadd's children. A run asks for a few blocks, so
// each is a mapping of its own, straight from the kernel: the C library's
// allocator would cost more code than the rest of the tool.
#include "linux_process.h"

#include <sys/mman.h>

#ifdef __SANITIZE_ADDRESS__
// Under AddressSanitizer, from the allocator it watches: a byte written
// past a block is then caught, as it is not past a mapping's end within its
// last page.
#include <stdlib.h>

namespace linux_process {

void *GrowBlock(void *pBlock, size_t cb)
{
    return realloc(pBlock, cb);
}

void FreeBlock(void *pBlock)
{
    free(pBlock);
}

} // namespace linux_process
#else
namespace {

// Before each block: the size of its mapping, which keeps the block
// aligned as the C library's would be.
struct alignas(16) BlockHeader {
    size_t cbMapping;
};

} // namespace

namespace linux_process {

void *GrowBlock(void *pBlock, size_t cb)
{
    size_t cbMapping = sizeof(BlockHeader) + cb;
    void *pMapping;
    if (pBlock == nullptr) {
        pMapping = mmap(nullptr, cbMapping, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    } else {
        BlockHeader *pHeader = static_cast<BlockHeader *>(pBlock) - 1;
        pMapping = mremap(pHeader, pHeader->cbMapping, cbMapping, MREMAP_MAYMOVE);
    }
    if (pMapping == MAP_FAILED)
        return nullptr;
    BlockHeader *pHeader = static_cast<BlockHeader *>(pMapping);
    pHeader->cbMapping = cbMapping;
    return pHeader + 1;
}

void FreeBlock(void *pBlock)
{
    if (pBlock != nullptr) {
        BlockHeader *pHeader = static_cast<BlockHeader *>(pBlock) - 1;
        munmap(pHeader, pHeader->cbMapping);
    }
}

} // namespace linux_process
#endif

// The tool's list of a big host, through the same.
HANDLE GetProcessHeap()
{
    static char s_heap;
    return &s_heap;
}

void *HeapAlloc(HANDLE, DWORD, SIZE_T dwBytes)
{
    return linux_process::GrowBlock(nullptr, dwBytes);
}

BOOL HeapFree(HANDLE, DWORD, void *lpMem)
{
    linux_process::FreeBlock(lpMem);
    return TRUE;
}
