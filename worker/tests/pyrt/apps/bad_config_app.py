"""An application whose configuration the worker cannot read: its default
queue is not a string."""


class App:
    _tasks = {}
    default_queue = 5


app = App()
