// "Connectivity": servers, the router's ports, name look-ups, and the network's switches.

import {dot, el, empty, facts, num, obj, objects, pill, section, text, yesNo} from './helpers.js';

// "open", "closed" or "no answer", as the check found it. Older reports have only a flag, and
// for UDP that flag showed nothing: a UDP "connection" always succeeds.
var PORT_STATES = ['open', 'closed', 'no answer'];
function portState(p) {
    if (PORT_STATES.indexOf(p.port_state) >= 0)
        return p.port_state;
    if (text(p.port_type) === 'UDP')
        return 'not known';
    return p.port_status === true ? 'open' : 'closed';
}

export function connectivitySection(payload) {
    var basic = obj(payload.basic_connectivity) || {};
    var summary = obj(basic.summary) || {};
    var s = section(
        'connectivity', 'Connectivity',
        'Whether the usual services answer, which doors the router opens, and name look-ups.');
    var blocks = el('div', 'columns');

    var servers = objects(basic.server_connectivity);
    var sb = el('div', 'block', el('h3', null, 'Servers'));
    var ss = obj(summary.server_connectivity);
    if (ss)
        sb.appendChild(pill(ss.status, ss.color));
    if (servers.length) {
        sb.appendChild(el('ul', 'checks', servers.map(function(v) {
            var ok = v.server_status === true;
            return el(
                'li', ok ? 'ok' : 'fail', el('span', 'mark', ok ? '✓' : '✗'),
                el('span', 'what', text(v.name) || 'unnamed server'),
                el('span', 'state', ok ? 'reachable' : 'unreachable'));
        })));
    } else {
        sb.appendChild(empty('Not checked.'));
    }
    blocks.appendChild(sb);

    var ports = objects(basic.port_checks);
    var pb = el('div', 'block', el('h3', null, 'Router ports'));
    var ps = obj(summary.port_checks);
    if (ps)
        pb.appendChild(pill(ps.status, ps.color));
    if (ports.length) {
        pb.appendChild(el('ul', 'checks', ports.map(function(p) {
            var state = portState(p);
            var open = state === 'open';
            var port = num(p.port) !== null ? String(num(p.port)) : text(p.port) || '?';
            return el(
                'li', open ? 'ok' : 'closed', el('span', 'mark', open ? '●' : '○'),
                el('span', 'what',
                   port + '/' + (text(p.port_type) || '?') +
                       (text(p.description) ? ' ' + text(p.description) : '')),
                el('span', 'state', state));
        })));
    } else {
        pb.appendChild(empty('Not checked.'));
    }
    blocks.appendChild(pb);

    var lookups = objects(basic.dns_lookup);
    var db = el('div', 'block', el('h3', null, 'Name look-ups'));
    if (lookups.length) {
        db.appendChild(el('ul', 'checks', lookups.map(function(d) {
            var ok = !!text(d.dns_ip);
            return el(
                'li', ok ? 'ok' : 'fail', el('span', 'mark', ok ? '✓' : '✗'),
                el('span', 'what', (text(d.alias) || '?') + ' → ' + (text(d.dns_ip) || 'no answer'),
                   text(d.reverse_dns) ? el('span', 'sub', 'named back ' + text(d.reverse_dns)) :
                                         null));
        })));
    } else {
        db.appendChild(empty('Not checked.'));
    }
    blocks.appendChild(db);
    s.appendChild(blocks);

    var toggles = [['Address from DHCP', yesNo(basic.ip_assigned_via_dhcp, 'yes', 'no')]];
    [['firewall', 'Firewall'], ['client_isolation', 'Client isolation'], ['multicast', 'Multicast']]
        .forEach(function(k) {
            var t = obj(basic[k[0]]);
            if (!t)
                return;
            toggles.push([
                k[1],
                el('span', null, dot(t.color),
                   [text(t.value), text(t.status)].filter(Boolean).join(': ') || '—')
            ]);
        });
    var f = facts(toggles);
    if (f)
        s.appendChild(f);
    return s;
}
