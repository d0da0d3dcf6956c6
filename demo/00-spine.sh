# The program itself: version and help.
show --version
show --help
