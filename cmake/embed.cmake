# embed_files(): the setup program's page files are compressed and compiled in by a build step
# defined in setup/CMakeLists.txt.
