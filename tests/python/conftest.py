# The project's own tests of the Python package: python/ and this directory on the path (the
# plugin itself is loaded with -p kqdevice.pytest_plugin, see scripts/test.sh).
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "python"), HERE]
