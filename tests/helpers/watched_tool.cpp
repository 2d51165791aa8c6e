// Linked into a copy of the tool (ld --wrap) that runs under ring_watch,
// whose seccomp filter only stops each io_uring_enter to look at the ring
// and lets it go on: the tool, which sets up no ring under any filter,
// takes this one for none, so that the ring's syncs are there to watch.
// Nothing else of the tool's is changed.
extern "C" bool __wrap__ZN8platform11linux_layer20under_seccomp_filterEv()
{
    return false;
}
