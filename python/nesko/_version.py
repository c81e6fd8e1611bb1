# The version of nesko: the Python package, the worker binary and the Debian
# package all take it from here (CMake reads this line).
__version__ = "0.1.0"
