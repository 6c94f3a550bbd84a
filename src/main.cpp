// Entry point of the daemon executable. Everything lives in the core
// library so that tests can link it; this file only hands over.
namespace kv {
int bootstrapMain(int argc, char** argv);
}

int main(int argc, char** argv) {
  return kv::bootstrapMain(argc, argv);
}
