# Installed: the host, the platform library, the agent libraries, the
# headers an agent writer needs, and a CMake package (find_package(vemo)).
