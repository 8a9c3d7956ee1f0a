// Who a process runs as: the one way the tests become another user, in a
// process of their own or in one they start.
#ifndef TASKPROBE_TESTS_LINUX_USERS_H
#define TASKPROBE_TESTS_LINUX_USERS_H

#include <sys/types.h>

#include <vector>

// A user, group and groups, and the capabilities, if any, that the process
// keeps across exec.
struct User {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups = {};
    std::vector<unsigned> capabilities = {};
};

// nobody's id, and one of no user's, for a third user.
const uid_t kNobodyId = 65534;
const uid_t kThirdUserId = 4243;

// nobody, in the groups given, with the capabilities given.
User Nobody(const std::vector<gid_t> &groups = {}, const std::vector<unsigned> &capabilities = {});

// Makes the calling process the user's, readable to that user, as
// setpriv --reuid --regid --groups (or --clear-groups) --inh-caps
// --ambient-caps does for the program it runs: the user's capabilities, and
// only those, effective now and kept across exec. Needs root.
bool Become(const User &user);

#endif
