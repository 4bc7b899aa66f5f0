/*
 * Fills the update build options from generated constants and hands them, with the command line,
 * to lib::run.
 */
#include "lib/run.h"
#include "update_build.h"  // generated from the build options

int main(int argc, char** argv) {
  updates::BuildOptions build;
  build.feed_url = tq_build::kUpdateFeedUrl;
  build.public_key = tq_build::kUpdatePublicKey;
  build.kind = *updates::installer_kind(tq_build::kInstallerKind);
  return lib::run(argc, argv, build);
}
