// "Path to the Internet": double NAT, the routers on the way out and each traced hop.

import {append, el, empty, facts, flag, list, num, numbers, obj, objects, routerAddress, section,
        tag, text} from './helpers.js';

// One probe's time: "*" for no answer, "<1" for an answer under a millisecond.
function probeTime(v) {
    if (v === null)
        return '*';
    return v < 1 ? '<1' : String(Math.round(v));
}

// The hop's times in milliseconds (rtt_ms, null for a lost probe); older reports have only
// whole milliseconds, where 0 stands for a lost probe.
function rtts(hop) {
    var times = Array.isArray(hop.rtt_ms) ?
        hop.rtt_ms.map(function(v) { return num(v) !== null && v >= 0 ? v : null; }) :
        numbers(hop.rtt_values).map(function(v) { return v > 0 ? v : null; });
    if (!times.length)
        return '—';
    return times.map(probeTime).join(' · ') + ' ms';
}

export function pathSection(payload, record) {
    var s = section(
        'path', 'Path to the Internet',
        'The routers your traffic passes on its way out, nearest first.');
    var topo = obj(payload.network_topology) || {};
    var router = routerAddress(payload, record);
    var others = list(topo.other_routers).map(text).filter(Boolean);
    var details = Object.create(null);
    objects(topo.other_routers_details).forEach(function(d) {
        if (text(d.ip))
            details[d.ip] = d;
    });
    var nat = obj(topo.double_nat_detected) || {};
    var natHops = list(nat.double_nat_hop).map(text).filter(Boolean);

    var at = natHops.length ? ' (at ' + natHops.join(' and ') + ')' : '';
    if (flag(nat.is_double_nat) && nat.nat_location === 'provider') {
        s.appendChild(
            el('div', 'banner tone-fair', el('strong', null, 'Provider NAT. '),
               'Your provider translates addresses once more behind your router' + at +
                   ' (carrier-grade NAT). Nothing at home causes it; devices at home cannot be ' +
                   'reached from the Internet.'));
    } else if (flag(nat.is_double_nat)) {
        s.appendChild(
            el('div', 'banner tone-bad', el('strong', null, 'Double NAT. '),
               'Your traffic is translated twice in your home before it reaches the Internet' +
                   at + '. Games, calls and remote access may not work well.'));
    } else if (nat.is_double_nat === false) {
        s.appendChild(el(
            'div', 'banner tone-good', 'No double NAT: one address translation, as it should be.'));
    } else if (objects(payload.traceroute).length || objects(record.traceroute).length) {
        s.appendChild(el(
            'div', 'banner tone-none',
            'Whether addresses are translated more than once is unknown: no trace reached the ' +
                'Internet.'));
    }

    append(s, facts([
               ['Your router', router],
               [
                   'Other routers',
                   others.length ? others
                                       .map(function(ip) {
                                           var d = details[ip];
                                           var extra = d ?
                                               [
                                                   num(d.asn) !== null ? 'AS' + num(d.asn) : null,
                                                   text(d.owner)
                                               ].filter(Boolean)
                                                   .join(' ') :
                                               '';
                                           return ip + (extra ? ' (' + extra + ')' : '');
                                       })
                                       .join(', ') :
                                   null
               ]
           ]));

    var traces = objects(payload.traceroute);
    if (!traces.length)
        traces = objects(record.traceroute);
    if (!traces.length) {
        s.appendChild(empty('No route was traced.'));
        return s;
    }
    var grid = el('div', 'traces');
    traces.forEach(function(t) {
        var hops = objects(t.hops);
        var box =
            el('div', 'trace',
               el('h3', null, 'To ',
                  el('span', 'addr-strong', text(t.dns_destination_ip) || 'unknown destination')));
        if (!hops.length) {
            box.appendChild(empty('No router answered.'));
        } else {
            box.appendChild(el('ol', 'hops', hops.map(function(hop, i) {
                var ip = text(hop.dns_ip);
                // The hop's own name; dns_name is the destination's, the same on every hop.
                var name = text(hop.hop_name);
                if (name && (name === 'Unknown' || name === ip))
                    name = null;
                var marks = [];
                if (ip && ip === router)
                    marks.push(tag('your router', 'router'));
                else if (ip && others.indexOf(ip) >= 0)
                    marks.push(tag('other router', 'other'));
                if (ip && natHops.indexOf(ip) >= 0 && flag(nat.is_double_nat))
                    marks.push(tag('NAT', 'nat'));
                return el(
                    'li', 'hop', el('span', 'hop-n', String(i + 1)),
                    el('div', 'hop-body',
                       el('div', 'hop-head', el('span', 'addr-strong', ip || '?'), marks),
                       name ? el('div', 'hop-name', name) : null,
                       el('div', 'hop-times', rtts(hop))));
            })));
        }
        grid.appendChild(box);
    });
    s.appendChild(grid);
    return s;
}
