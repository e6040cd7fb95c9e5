/*
 * Runs the root command on the process arguments and exits with Main's result.
 */
#include "internal/command/entry.h"
#include "internal/command/root.h"

int main(int argc, char** argv) {
    auto root = kesh::command::NewRootCommand();
    return kesh::command::Main(*root, argc, argv);
}
