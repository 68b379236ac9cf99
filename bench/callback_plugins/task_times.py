# -*- coding: utf-8 -*-
# The wall time of each task of a play, summed over its hosts' results, for
# the rollout benchmark (a callback of ours: ansible-core has no timer of its
# own). Enabled by ANSIBLE_CALLBACKS_ENABLED=task_times; the table goes to the
# file named by LOADWRIGHT_TASK_TIMES.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = """
name: task_times
type: aggregate
short_description: the wall time of each task, for the rollout benchmark
description: Writes each task's wall time (from its start to its last host's result) to LOADWRIGHT_TASK_TIMES.
"""

import os
import time

from ansible.plugins.callback import CallbackBase


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "task_times"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.times = {}
        self.current = None
        self.started = 0.0

    def _end(self):
        if self.current is not None:
            self.times[self.current] = self.times.get(self.current, 0.0) + time.monotonic() - self.started
        self.current = None

    def v2_playbook_on_task_start(self, task, is_conditional):
        self._end()
        self.current = task.get_name()
        self.started = time.monotonic()

    def v2_playbook_on_stats(self, stats):
        self._end()
        path = os.environ.get("LOADWRIGHT_TASK_TIMES")
        if not path:
            return
        total = sum(self.times.values()) or 1.0
        with open(path, "w") as f:
            for name, seconds in sorted(self.times.items(), key=lambda item: -item[1]):
                f.write("%7.2f s %4.0f%%  %s\n" % (seconds, 100 * seconds / total, name))
