// Gives this shared object a C-linkage symbol with a known return value.
extern "C" int kt_test_shared_object_marker() { return 42; }
