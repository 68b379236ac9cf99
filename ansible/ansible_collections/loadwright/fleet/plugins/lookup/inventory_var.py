# -*- coding: utf-8 -*-

# Copyright: QM-TAVO Loadwright developers
# GNU General Public License v3.0+ (see LICENSE or https://www.gnu.org/licenses/gpl-3.0.txt)

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: inventory_var
author:
  - QM-TAVO Loadwright developers (@loadwright)
version_added: "1.0.0"
short_description: A variable as the inventory gives it to a group's hosts, for play keywords
description:
  - Play keywords such as C(serial) are templated before any host is known, so they see extra variables and
    play variables but no inventory variable. This lookup reads the play's inventory sources again and returns
    the variable as the inventory gives it to the first host of a group (its own value, or its groups').
options:
  _terms:
    description: The variable's name, then the group whose first host is asked.
    required: true
  default:
    description: The value when the inventory gives none.
    type: raw
"""

EXAMPLES = r"""
- name: The other sites, a batch at a time
  hosts: sites:!canary
  serial: "{{ loadwright_batch | default(lookup('loadwright.fleet.inventory_var', 'loadwright_batch', 'sites', default='50%')) }}"
  roles:
    - loadwright.fleet.rollout
"""

RETURN = r"""
_raw:
  description: The variable's value.
  type: raw
"""

from ansible.errors import AnsibleLookupError
from ansible.inventory.manager import InventoryManager
from ansible.plugins.lookup import LookupBase
from ansible.vars.manager import VariableManager


class LookupModule(LookupBase):

    def run(self, terms, variables=None, **kwargs):
        self.set_options(var_options=variables, direct=kwargs)
        if len(terms) != 2:
            raise AnsibleLookupError("inventory_var takes a variable's name and a group's")
        name, group = terms
        sources = (variables or {}).get("ansible_inventory_sources") or []
        inventory = InventoryManager(loader=self._loader, sources=sources)
        hosts = inventory.get_hosts(group)
        if hosts:
            values = VariableManager(loader=self._loader, inventory=inventory).get_vars(host=hosts[0])
            if name in values:
                return [self._templar.template(values[name])]
        return [self.get_option("default")]
