// Shared-library entry: the constructor and destructor stand for process attach and detach.
// Compiled only into libkovramd.so, so that test programs never attach by themselves.
