// "What needs attention": every alert of the report once, and what can be done about them.

import {el, flag, missingParts, obj, objects, section, text, warnings} from './helpers.js';

// Every alert once: the report's own list, then those the connectivity checks carry.
export function allAlerts(payload) {
    var seen = Object.create(null);  // keyed by texts from outside: no inherited keys
    var out = [];
    function add(a) {
        a = obj(a);
        if (!a)
            return;
        var value = text(a.alert_value) || text(a.alert_type);
        if (!value || seen[value])
            return;
        seen[value] = true;
        var type = text(a.alert_type);
        // Information is worth knowing and nothing wrong (older reports do not say so: UPnP).
        var info = a.severity === 'information' || (!text(a.severity) && type === 'upnp_enabled');
        out.push({type: type, value: value, info: info});
    }
    objects(payload.alerts).forEach(add);
    var basic = obj(payload.basic_connectivity) || {};
    objects(basic.alerts).forEach(add);
    ['firewall', 'client_isolation', 'multicast'].forEach(function(k) {
        var t = obj(basic[k]);
        if (t)
            add(t.alerts);
    });
    return out;
}

export function attention(payload, alerts) {
    var s = section('attention', 'What needs attention');
    var shown = warnings(alerts);
    if (alerts.length) {
        s.appendChild(el('ul', 'alerts', alerts.map(function(a) {
            return a.info ? el('li', 'alert alert-info', el('span', 'alert-icon', 'i'),
                               el('span', null, a.value)) :
                            el('li', 'alert', el('span', 'alert-icon', '!'),
                               el('span', null, a.value));
        })));
    }
    if (!shown.length && flag(payload.incomplete_analysis)) {
        // Silence about what was not measured is not good news.
        s.appendChild(el(
            'p', 'empty',
            'No alerts were raised, but parts of the scan are missing: ' +
                missingParts(payload).join(', ') + '.'));
    } else if (!shown.length) {
        s.appendChild(
            el('p', 'all-good', 'Nothing needs your attention: your network looks healthy.'));
    }
    var actions = objects(payload.actions)
                      .map(function(a) { return text(a.action_value) || text(a.action_type); })
                      .filter(Boolean);
    if (actions.length) {
        s.appendChild(el('h3', null, 'What you can do'));
        s.appendChild(el('ol', 'actions', actions.map(function(a) { return el('li', null, a); })));
    }
    return s;
}
